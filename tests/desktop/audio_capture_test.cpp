/*
 * Runs the capture loop on a thread of its own against a fake sound system and watches it through
 * two channels, one for reports and one for numbered packets. The tests feed samples or failures
 * into the fake before or after start(), and the first report tells them whether the device was
 * opened. A manual clock gives the capture times, and a shared flag followed by a join ends the
 * thread.
 */
#include "desktop/audio/capture_thread.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio_test_support.h"
#include "support/manual_clock.h"

namespace quorvane::audio {
namespace {

using namespace test;

// A capture thread on the fake sound system, stopped and joined at the end.
class AudioCaptureThread : public ::testing::Test {
  protected:
    // Replaces both receivers, so a run reads only its own packets and reports. Call stop() before
    // a second start(): assigning to a thread_ that is still joinable terminates the process.
    void start(bool host_side) {
        // The packet channel is bounded, so a reader that lags loses packets, while reports are
        // never dropped for lack of room.
        auto [packet_tx, packet_rx] = make_channel<CapturedPacket>(kPacketQueueCapacity);
        auto [report_tx, report_rx] = make_unbounded_channel<AudioReport>();
        packets_ = std::move(packet_rx);
        reports_ = std::move(report_rx);
        AudioThreadStart start{host_side, 7, stop_, std::move(report_tx),
                               AudioEnvironment{fake_->factory(), &clock_}};
        thread_ = std::thread(audio_capture_main, std::move(start), std::move(packet_tx));
    }
    // May be called again after the thread was joined, which happens when a test stops the thread
    // itself and TearDown() follows.
    void stop() {
        stop_->store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // The thread holds a pointer to clock_, so it has to be joined before the fixture goes away,
    // also when a failed ASSERT leaves the test early.
    void TearDown() override { stop(); }

    std::shared_ptr<os::FakeSound> fake_ = fake_sound(false);
    quorvane::test::ManualClock clock_;
    StopFlag stop_ = new_stop_flag();
    PacketReceiver packets_;
    ReportReceiver reports_;
    std::thread thread_;
};

TEST_F(AudioCaptureThread, HostRecordsTheSpeakersAndViewerTheMicrophone) {
    for (bool host_side : {true, false}) {
        // stop() left the previous flag raised; with it the next thread would be told to stop from
        // the start.
        stop_ = new_stop_flag();
        start(host_side);
        auto report = recv_within(reports_);
        ASSERT_TRUE(report);
        // The 7 given in start() comes back here. The last field is true for both sides, so it
        // does not follow host_side.
        EXPECT_EQ(*report, (AudioReport{false, host_side ? "Speakers" : "Microphone", 7, true}));
        stop();
    }
}

// The backlog of 9600 samples per channel makes ten packets of 960, 20 ms each. Only the last
// three are sent, and they are numbered from 1: audio skipped before encoding uses up no numbers.
TEST_F(AudioCaptureThread, AfterAStallOnlyTheNewest60MsAreSentInOrder) {
    // 200 ms recorded before the thread first reads.
    const auto tone = quorvane::test::stereo_sine(9600, 1000.0);
    fake_->feed_capture(tone);
    start(true);
    ASSERT_TRUE(recv_within(reports_));
    for (uint64_t seq = 1; seq <= 3; ++seq) {
        auto packet = recv_within(packets_);
        ASSERT_TRUE(packet) << seq;
        EXPECT_EQ(packet->packet.seq, seq);
        EXPECT_FALSE(packet->packet.data.empty());
        EXPECT_LE(packet->packet.data.size(), kMaxPacketBytes);
        EXPECT_EQ(packet->captured, clock_.now());
    }
    // After the join nobody can send any more, so looking without a wait is enough to rule out a
    // fourth packet.
    stop();
    EXPECT_TRUE(ends_empty(packets_, 0ms));
}

TEST_F(AudioCaptureThread, PacketsThatFindTheChannelFullAreDroppedButNumbered) {
    start(false);
    ASSERT_TRUE(recv_within(reports_));
    // Six frames while nobody reads: four fit the channel.
    for (int round = 0; round < 2; ++round) {
        // Two rounds of three frames make packets 1 to 6. Waiting for each round to be taken keeps
        // the backlog at 60 ms, so the loss comes from the full channel and not from skipping old
        // audio.
        fake_->feed_capture(quorvane::test::stereo_sine(3 * 960, 440.0));
        ASSERT_TRUE(fake_->wait_capture_taken(kPatience));
    }
    // The thread encodes what it read before it reads again.
    fake_->feed_capture(std::vector<float>(2, 0.0F));
    ASSERT_TRUE(fake_->wait_capture_taken(kPatience));
    for (uint64_t seq = 1; seq <= 4; ++seq) {
        auto packet = recv_within(packets_, 0ms);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->packet.seq, seq);
    }
    EXPECT_FALSE(recv_within(packets_, 0ms));
    // The one stereo sample fed above is still held over, so 1 + 959 completes a frame of 960. Its
    // number is 7 because the dropped packets used up 5 and 6.
    fake_->feed_capture(quorvane::test::stereo_sine(960 - 1, 440.0));
    auto next = recv_within(packets_);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->packet.seq, 7U);
}

TEST_F(AudioCaptureThread, StoppingEndsTheThreadWithoutAReport) {
    start(true);
    ASSERT_TRUE(recv_within(reports_));
    stop();
    EXPECT_EQ(fake_->open_captures(), 0);
    EXPECT_TRUE(ends_empty(reports_, 0ms));
}

TEST_F(AudioCaptureThread, ALostDeviceEndsTheThreadWithOneFailureReport) {
    start(true);
    ASSERT_TRUE(recv_within(reports_));
    fake_->remove_devices();
    auto report = recv_within(reports_);
    ASSERT_TRUE(report);
    // The device is released before the report goes out.
    EXPECT_EQ(fake_->open_captures(), 0);
    EXPECT_EQ(*report, (AudioReport{true, "звуковое устройство отключено", 7, true}));
    // The thread has not been joined here and may still be finishing, hence the default wait
    // instead of 0 ms.
    EXPECT_TRUE(ends_empty(reports_));
}

TEST_F(AudioCaptureThread, NoDeviceIsReportedUnderItsContext) {
    struct Case {
        std::function<void(os::FakeSound&)> setup;
        bool host_side;
        std::string text;
    };
    // Failing to connect or to find a default device is reported behind a prefix, while a failure
    // to open the device found is passed on as it is. The host side misses a playback device,
    // since it records the speakers.
    const std::vector<Case> cases = {
        {[](os::FakeSound& f) { f.fail_connect(Error("нет связи со звуковым сервером")); }, true,
         "нет устройства записи: нет связи со звуковым сервером"},
        {[](os::FakeSound& f) { f.clear_endpoints(); }, true,
         "нет устройства записи: нет устройства воспроизведения по умолчанию"},
        {[](os::FakeSound& f) { f.clear_endpoints(); }, false,
         "нет устройства записи: нет устройства записи по умолчанию"},
        {[](os::FakeSound& f) { f.fail_open(Error("устройство занято")); }, false,
         "устройство занято"},
    };
    for (const auto& c : cases) {
        fake_ = fake_sound(false);
        stop_ = new_stop_flag();
        // The failure has to be in place before start(), because the thread may turn to the fake
        // as soon as it runs.
        c.setup(*fake_);
        start(c.host_side);
        auto report = recv_within(reports_);
        ASSERT_TRUE(report) << c.text;
        EXPECT_EQ(*report, (AudioReport{true, c.text, 7, true}));
        stop();
    }
}

}  // namespace
}  // namespace quorvane::audio
