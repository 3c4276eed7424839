/*
 * Checks playback from queued Opus packets to samples in a device, first one step at a time and
 * then as a running thread. The step tests put packets in a queue, decode them into the pending
 * buffer with one call and feed that buffer to a fake device, on a clock moved by hand. The thread
 * tests use the real clock and watch the report channel, where a thread first tells which device
 * it opened or why it failed.
 */
#include "desktop/audio/playback_thread.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio_test_support.h"
#include "desktop/audio/endpoint.h"
#include "support/manual_clock.h"

namespace quorvane::audio {
namespace {

using namespace test;

// One pass of the playback thread's packet step, driven by hand.
class AudioPlaybackSteps : public ::testing::Test {
  protected:
    // Room for 16 lets the burst test queue all 12 packets before a single one is taken.
    AudioPlaybackSteps() {
        auto [tx, rx] = make_channel<QueuedPacket>(16);
        queue_tx_ = std::move(tx);
        queue_ = std::move(rx);
    }
    void queue(const AudioPacket& packet) {
        // Stamped with the manual clock, so a later clock_.advance ages the packets already
        // queued.
        ASSERT_EQ(queue_tx_.try_send({packet, clock_.now()}), TrySendResult::Sent);
    }
    void take() { take_packets(queue_, clock_, decoder_, pending_); }
    size_t pending_frames() const { return pending_.floats() / kFrameFloats; }

    std::vector<AudioPacket> packets_ = tone_packets(12);
    quorvane::test::ManualClock clock_;
    PlaybackSender queue_tx_;
    PlaybackReceiver queue_;
    os::OpusAudioDecoder decoder_ = os::OpusAudioDecoder::create().value();
    PendingPcm pending_;
};

TEST_F(AudioPlaybackSteps, PacketNumbersAreNotLookedAt) {
    // A gap in the numbers, then a number that goes back: each packet is decoded as it comes
    // and nothing is made up for the numbers that never came.
    const std::vector<AudioPacket> arriving = {packets_[0], packets_[3], packets_[1]};
    std::vector<float> expected;
    // An Opus decoder carries state from one packet to the next, so the expected samples need a
    // second decoder that sees the same packets in the same order.
    auto reference = os::OpusAudioDecoder::create();
    ASSERT_TRUE(reference);
    for (const auto& packet : arriving) {
        queue(packet);
        std::vector<float> decoded(os::kOpusFrameFloats);
        auto samples = reference->decode(packet.data, decoded);
        ASSERT_TRUE(samples);
        // The decoder returns samples per channel, so the length in floats is that number times
        // the channels.
        expected.insert(expected.end(), decoded.begin(),
                        decoded.begin() + static_cast<long>(*samples * os::kOpusChannels));
    }
    take();
    EXPECT_EQ(pending_frames(), 3U);
    EXPECT_EQ(std::vector<float>(pending_.view().begin(), pending_.view().end()), expected);
}

TEST_F(AudioPlaybackSteps, PacketsThatWaited120MsAreSkipped) {
    queue(packets_[0]);
    queue(packets_[1]);
    clock_.advance(kStaleAfter);
    queue(packets_[2]);
    // At the take the first two packets are 120 + 119 = 239 ms old, the third is 119 ms old and
    // the fourth is new.
    clock_.advance(kStaleAfter - 1ms);
    queue(packets_[3]);
    take();
    // 1 and 2 are stale, 3 is just fresh enough, and 4.
    EXPECT_EQ(pending_frames(), 2U);
}

TEST_F(AudioPlaybackSteps, BurstNeverHoldsMoreThan60MsPlusOneFrame) {
    for (const auto& packet : packets_) {
        queue(packet);
    }
    take();
    // 12 frames arrive at once; what is pending was thrown away each time it passed 60 ms.
    EXPECT_LE(pending_.bytes(), kPendingLimitBytes + kFrameBytes);
    // The buffer grows to four frames and is emptied when the next one comes, so frames 1 to 4 and
    // 5 to 8 are lost and 9 to 12 remain.
    EXPECT_EQ(pending_frames(), 4U);
}

TEST_F(AudioPlaybackSteps, AnUndecodablePacketIsSkipped) {
    queue(packets_[0]);
    queue({2, {0x03, 0x00}});
    queue(packets_[2]);
    take();
    // The bad packet adds no frame, not even silence, and decoding goes on with the next one.
    EXPECT_EQ(pending_frames(), 2U);
}

TEST_F(AudioPlaybackSteps, TheDeviceBufferIsToppedUpWithSilence) {
    auto fake = fake_sound(false);
    // Without draining, written frames stay in the device buffer until drain_render, so its free
    // room is known exactly.
    fake->set_render_instant_drain(false);
    fake->set_render_buffer(1440);
    auto devices = fake->factory()();
    auto speakers = (*devices)->default_endpoint(os::SoundFlow::Render);
    auto render = (*devices)->open_render(*speakers, kDeviceBuffer);
    ASSERT_TRUE(render);

    pending_.append(std::vector<float>(1000 * 2, 0.25F));
    ASSERT_TRUE(feed_device(**render, pending_));
    auto rendered = fake->rendered();
    ASSERT_EQ(rendered.size(), 1440U * 2);
    // 1000 stereo frames fill floats 0 to 1999; the other 440 frames of the 1440 are silence.
    EXPECT_EQ(rendered[1999], 0.25F);
    EXPECT_EQ(rendered[2000], 0.0F);
    EXPECT_EQ(pending_.floats(), 0U);

    // A full buffer takes nothing; room for 100 frames takes 100 frames of silence.
    ASSERT_TRUE(feed_device(**render, pending_));
    EXPECT_EQ(fake->rendered_frames(), 1440U);
    fake->drain_render(100);
    pending_.append(std::vector<float>(2, 0.5F));
    ASSERT_TRUE(feed_device(**render, pending_));
    rendered = fake->rendered();
    ASSERT_EQ(rendered.size(), 1540U * 2);
    // Of the 100 free frames the first takes the one pending frame of sound and the remaining 99
    // are silence, which brings the total to 1540.
    EXPECT_EQ(rendered[1440 * 2], 0.5F);
    EXPECT_EQ(rendered.back(), 0.0F);
}

// A playback thread on the fake sound system.
class AudioPlaybackThread : public ::testing::Test {
  protected:
    void start(bool host_side) {
        auto [tx, rx] = make_channel<QueuedPacket>(kPlaybackQueueCapacity);
        auto [report_tx, report_rx] = make_unbounded_channel<AudioReport>();
        queue_ = std::move(tx);
        reports_ = std::move(report_rx);
        // The thread repeats generation 3 in its reports. It gets the only report sender, so the
        // channel closes when the thread is done, and it shares stop_ with the fixture.
        AudioThreadStart start{host_side, 3, stop_, std::move(report_tx),
                               AudioEnvironment{fake_->factory(), &system_monotonic_clock()}};
        thread_ = std::thread(audio_playback_main, std::move(start), std::move(rx));
    }
    void stop() {
        stop_->store(true);
        // A test may have joined the thread already, and TearDown calls this again after a test
        // that stopped it. A std::thread that is still joinable when destroyed would end the whole
        // program.
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void TearDown() override { stop(); }

    std::shared_ptr<os::FakeSound> fake_ = fake_sound(true);
    StopFlag stop_ = new_stop_flag();
    PlaybackSender queue_;
    ReportReceiver reports_;
    std::thread thread_;
};

TEST_F(AudioPlaybackThread, ViewerPlaysTheHostsSoundAndSilenceBetween) {
    start(false);
    auto report = recv_within(reports_);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, (AudioReport{false, "Speakers", 3, false}));

    // Before any packet the device gets silence rather than running dry.
    ASSERT_TRUE(fake_->wait_rendered(1440, kPatience));
    EXPECT_EQ(quorvane::test::rms(fake_->rendered()), 0.0);

    for (const auto& packet : tone_packets(4)) {
        ASSERT_EQ(queue_.try_send({packet, system_monotonic_clock().now()}), TrySendResult::Sent);
    }
    // Four packets are 8 windows of 10 ms; the codec's start-up takes part of the first.
    const auto heard = [&] { return quorvane::test::measure_loud(fake_->rendered(), 0.2); };
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Polls for six of the eight windows, leaving room for the codec's start-up and for a tone
    // that does not line up with the windows.
    while (heard().windows < 6 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const auto tone = heard();
    ASSERT_GE(tone.windows, 6U);
    EXPECT_NEAR(tone.frequency, 1000.0, 20.0);
}

TEST_F(AudioPlaybackThread, HostPlaysTheMicrophoneIntoTheCable) {
    start(true);
    auto report = recv_within(reports_);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, (AudioReport{false, "Virtual CABLE Input", 3, false}));
}

TEST_F(AudioPlaybackThread, HostWithoutACableFailsAtOnceWithTheHint) {
    fake_ = fake_sound(false);
    start(true);
    auto report = recv_within(reports_);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, (AudioReport{true, cable_hint(), 3, false}));
    // The speakers are there, but the host must not play the viewer's microphone on them instead
    // of the cable.
    EXPECT_EQ(fake_->renders_opened(), 0);
}

TEST_F(AudioPlaybackThread, ALostDeviceEndsItAndStoppingSaysNothing) {
    start(false);
    ASSERT_TRUE(recv_within(reports_));
    fake_->remove_devices();
    auto report = recv_within(reports_);
    ASSERT_TRUE(report);
    // The device is already closed when the failure report arrives, so whoever reads the report
    // can open it again.
    EXPECT_EQ(fake_->open_renders(), 0);
    EXPECT_EQ(*report, (AudioReport{true, "звуковое устройство отключено", 3, false}));
    // Needed before start below, since assigning to a std::thread that is still joinable ends the
    // program.
    thread_.join();

    stop_ = new_stop_flag();
    start(false);
    ASSERT_TRUE(recv_within(reports_));
    stop();
    EXPECT_EQ(fake_->open_renders(), 0);
    // No waiting is needed: stop has joined the thread, so its sender is gone and anything it sent
    // is already in the channel.
    EXPECT_TRUE(ends_empty(reports_, 0ms));
}

}  // namespace
}  // namespace quorvane::audio
