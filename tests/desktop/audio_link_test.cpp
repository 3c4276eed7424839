/*
 * Drives the audio link over a fake sound system and checks the state behind its lock along with
 * the reports its threads send. Each test makes a host or viewer link, changes it through the free
 * functions that take the locked state, then looks at the wanted and running flags and the
 * generation. A change in what should run raises the generation and replaces the threads, and a
 * report counts only while its generation is current. The capture direction is listening on the
 * host and the microphone on the viewer, with playback the other way round.
 */
#include "desktop/audio/link.h"

#include <gtest/gtest.h>

#include "audio_test_support.h"
#include "common/peer_text.h"
#include "desktop/audio/endpoint.h"
#include "desktop/audio/session_audio.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace quorvane::audio {
namespace {

using namespace test;

// Compared whole, so a status sent after a refusal must carry exactly this text, whichever of the
// two directions was withheld.
constexpr const char* kRestricted = "Владелец ограничил доступ к звуку";

class AudioLinkTest : public ::testing::Test {
  protected:
    // The factory comes from whatever fake_ holds at this call, so a test that wants other devices
    // must replace fake_ first. The link gets only the address of clock_.
    NewAudioLink make(bool host_side) {
        return new_audio_link(host_side, AudioEnvironment{fake_->factory(), &clock_});
    }

    // Released links stop their threads; they must be gone before the clock they read.
    void TearDown() override { EXPECT_TRUE(fake_->wait_all_closed(kPatience)); }

    std::shared_ptr<os::FakeSound> fake_ = fake_sound(true);
    // Stands still in these tests, so a time stamped by the link equals clock_.now() exactly.
    quorvane::test::ManualClock clock_;
};

TEST_F(AudioLinkTest, ANewLinkRunsNothing) {
    auto made = make(true);
    auto link = made.link->lock();
    // Generations count restarts from zero, so the first threads a link starts carry number 1.
    EXPECT_EQ(link->generation, 0U);
    EXPECT_TRUE(link->host_side);
    EXPECT_FALSE(link->listen || link->microphone || link->microphone_allowed ||
                 link->capture_running || link->playback_running);
    EXPECT_FALSE(link->capture_stop || link->playback);
    EXPECT_FALSE(forwarding_allowed(*link));
}

TEST_F(AudioLinkTest, HostRequestIsLimitedByPermissions) {
    // The first three fields go in and the last three are the expected outcome. `refused` means
    // that at least one requested direction was withheld, even if the other was granted.
    struct Case {
        AudioControl request;
        bool may_hear;
        bool may_use_microphone;
        bool listen;
        bool microphone;
        bool refused;
    };
    // A direction is granted only when it is both requested and permitted. In the first row both
    // are requested but only hearing is permitted, so listen is set, the microphone is not, and
    // the answer is a refusal. In the third row the microphone permission changes nothing, because
    // only listening was requested.
    const std::vector<Case> cases = {
        {{true, true}, true, false, true, false, true},
        {{true, true}, true, true, true, true, false},
        {{true, false}, false, true, false, false, true},
        {{false, true}, false, false, false, false, true},
        {{false, false}, false, false, false, false, false},
        {{false, true}, true, true, false, true, false},
    };
    for (const auto& c : cases) {
        auto made = make(true);
        auto link = made.link->lock();
        auto status = apply_audio_request(*link, c.request, c.may_hear, c.may_use_microphone);
        EXPECT_EQ(link->listen, c.listen);
        // Granting both directions in one request still costs a single restart, so the generation
        // is 1 and not 2.
        EXPECT_EQ(link->microphone, c.microphone);
        // A restart only when a flag changed.
        EXPECT_EQ(link->generation, (c.listen || c.microphone) ? 1U : 0U);
        if (c.refused) {
            ASSERT_TRUE(status);
            // The status shows what was granted, not what was requested, so the viewer learns
            // which half of its request survived.
            EXPECT_EQ(*status, (AudioStatus{c.listen, c.microphone, kRestricted}));
        } else {
            EXPECT_FALSE(status);
        }
        // The same request again changes nothing.
        apply_audio_request(*link, c.request, c.may_hear, c.may_use_microphone);
        EXPECT_EQ(link->generation, (c.listen || c.microphone) ? 1U : 0U);
    }
}

TEST_F(AudioLinkTest, HostStartsCaptureForListenAndPlaybackForTheMicrophone) {
    auto made = make(true);
    {
        // The guard must go at the end of this block, because the loop below locks the link again
        // on the same thread.
        auto link = made.link->lock();
        apply_audio_request(*link, {true, true}, true, true);
    }
    std::vector<AudioStatus> statuses;
    // Two threads start, one per direction, and each sends one report once its device is open.
    // Their order is not fixed.
    for (int i = 0; i < 2; ++i) {
        auto report = recv_within(made.reports);
        ASSERT_TRUE(report);
        // Taking a report also updates the running flags in the link, which is why the second
        // status includes the direction reported first.
        auto status = take_audio_report(*made.link->lock(), *report);
        ASSERT_TRUE(status);
        statuses.push_back(*status);
    }
    EXPECT_EQ(fake_->captures_opened(), 1);
    EXPECT_EQ(fake_->renders_opened(), 1);
    // Whichever thread reports first, its status shows only its own direction running; the
    // second shows both.
    const AudioStatus capture_first{true, false, "Звук: Speakers"};
    const AudioStatus playback_first{false, true, "Звук: Virtual CABLE Input"};
    EXPECT_TRUE(statuses[0] == capture_first || statuses[0] == playback_first);
    EXPECT_TRUE(statuses[1].listen && statuses[1].microphone);

    // The permission to hear is withdrawn: capture stops, playback is restarted.
    {
        auto link = made.link->lock();
        auto status = apply_audio_request(*link, {true, true}, false, true);
        ASSERT_TRUE(status);
        // This status comes from the request itself and shows the microphone as granted before the
        // restarted playback thread has reported.
        EXPECT_EQ(*status, (AudioStatus{false, true, kRestricted}));
    }
    auto report = recv_within(made.reports);
    ASSERT_TRUE(report);
    // The first request made generation 1 and the withdrawal made 2. A restart replaces both
    // threads, so playback opens its device a second time although its own permission never
    // changed, while the count of opened captures stays at 1.
    EXPECT_EQ(report->generation, 2U);
    EXPECT_FALSE(report->from_capture);
    EXPECT_EQ(fake_->captures_opened(), 1);
    EXPECT_EQ(fake_->renders_opened(), 2);
}

TEST_F(AudioLinkTest, HostWithoutACableTellsTheViewerTheMicrophoneIsOff) {
    // Has to happen before make, which takes the factory from this object.
    fake_ = fake_sound(false);
    auto made = make(true);
    apply_audio_request(*made.link->lock(), {false, true}, true, true);
    auto report = recv_within(made.reports);
    ASSERT_TRUE(report);
    auto status = take_audio_report(*made.link->lock(), *report);
    ASSERT_TRUE(status);
    // The request was permitted, yet the microphone shows as off: a status built from a report
    // tells what really runs, and the failure text follows the usual prefix.
    EXPECT_EQ(*status, (AudioStatus{false, false, "Звук: " + cable_hint()}));
}

TEST_F(AudioLinkTest, ViewerMicrophoneWaitsForTheHostsConsent) {
    auto made = make(false);
    {
        auto link = made.link->lock();
        // The result tells whether the choice changed anything, so repeating it gives false. The
        // choice alone starts no capture, hence no stop flag.
        EXPECT_TRUE(set_audio_choice(*link, false, true));
        EXPECT_FALSE(set_audio_choice(*link, false, true));
        EXPECT_FALSE(link->capture_stop);
    }
    EXPECT_EQ(fake_->captures_opened(), 0);

    apply_host_audio_status(*made.link->lock(), {false, true, "Звук: Speakers"});
    auto report = recv_within(made.reports);
    ASSERT_TRUE(report);
    // The viewer's own choice made generation 1 and the host's consent made 2. The last field is
    // true because the viewer's microphone is a capture.
    EXPECT_EQ(*report, (AudioReport{false, "Microphone", 2, true}));
    EXPECT_EQ(fake_->open_captures(), 1);

    // The host withdraws it: the microphone capture ends, nothing new starts.
    {
        auto link = made.link->lock();
        apply_host_audio_status(*link, {false, false, kRestricted});
        EXPECT_FALSE(link->capture_stop);
        EXPECT_EQ(link->generation, 3U);
    }
    // Waiting for the old capture to close comes first; the total of opened captures then still
    // being 1 shows that the withdrawal started no other.
    EXPECT_TRUE(fake_->wait_all_closed(kPatience));
    EXPECT_EQ(fake_->captures_opened(), 1);
}

TEST_F(AudioLinkTest, TheHostsStatusTextIsLoggedCleanedAndCut) {
    auto* log = quorvane::test::log_capture();
    if (log == nullptr) {
        GTEST_SKIP() << "another logger is installed";
    }
    auto made = make(false);
    (void)log->take();
    apply_host_audio_status(*made.link->lock(),
                            {true, false, "Звук:\x1b[2J\n" + std::string(100'000, 'x')});
    std::vector<std::string> lines;
    // Other parts may log in the meantime, so only records of the audio target count.
    for (const auto& record : log->take()) {
        if (record.target == "quorvane::audio") {
            lines.push_back(record.message);
        }
    }
    ASSERT_EQ(lines.size(), 1u);
    // The limit counts characters that remain after cleaning. The escape character and the line
    // break are dropped without using any of it, "Звук:" takes 5 and "[2J" takes 3, which leaves
    // the limit minus 8 for the x's. The "хост: " prefix comes on top of the limit.
    EXPECT_EQ(lines[0], "хост: Звук:[2J" + std::string(kPeerNoticeMaxChars - 8, 'x'));
}

TEST_F(AudioLinkTest, ReportsOfAReplacedThreadAreIgnored) {
    auto made = make(false);
    auto link = made.link->lock();
    restart_audio(*link);
    restart_audio(*link);
    ASSERT_EQ(link->generation, 2U);
    // Both reports carry generation 1 while the link is at 2. Accepting the first would show a
    // direction as running on the word of a replaced thread, and accepting the second would pass
    // on a failure that no longer matters.
    EXPECT_FALSE(audio_failure_status(*link, {false, "Speakers", 1, false}));
    EXPECT_FALSE(audio_failure_status(*link, {true, "сбой", 1, true}));
    EXPECT_FALSE(link->capture_running || link->playback_running);
}

TEST_F(AudioLinkTest, EachFirstReportSetsOnlyItsOwnDirection) {
    for (bool host_side : {true, false}) {
        auto made = make(host_side);
        auto link = made.link->lock();
        // Set by hand as if both threads had reported, to show that a restart clears the flags
        // until the new threads speak.
        link->capture_running = true;
        link->playback_running = true;
        restart_audio(*link);
        EXPECT_FALSE(link->capture_running || link->playback_running);

        auto status = audio_failure_status(*link, {false, "Microphone", 1, true});
        ASSERT_TRUE(status);
        // The capture direction: the PC's sound on the host, the microphone on the viewer.
        EXPECT_EQ(status->listen, host_side);
        EXPECT_EQ(status->microphone, !host_side);
        EXPECT_EQ(status->message, "Звук: Microphone");

        status = audio_failure_status(*link, {true, "звуковое устройство отключено", 1, true});
        ASSERT_TRUE(status);
        // The failure switches off the capture direction again, and playback never reported after
        // the restart, so neither is shown as running.
        EXPECT_FALSE(status->listen || status->microphone);
        EXPECT_EQ(status->message, "Звук: звуковое устройство отключено");
    }
}

TEST_F(AudioLinkTest, PlaybackQueueTakesFourPacketsOfSaneSize) {
    auto made = make(true);
    auto link = made.link->lock();
    // Without a playback thread packets go nowhere.
    queue_audio_packet(*link, {1, {1, 2, 3}});

    // The test keeps the receiving end and no thread drains it, so whatever the link lets through
    // stays countable.
    auto [tx, rx] = make_channel<QueuedPacket>(kPlaybackQueueCapacity);
    link->playback.emplace(std::move(tx), new_stop_flag());
    queue_audio_packet(*link, {1, {}});
    // One byte above the limit is dropped, as is the empty packet before it. Packet 3 below has
    // exactly the largest size and passes.
    queue_audio_packet(*link, {2, std::vector<uint8_t>(kMaxPacketBytes + 1, 1)});
    for (uint64_t seq = 3; seq <= 7; ++seq) {
        queue_audio_packet(*link, {seq, std::vector<uint8_t>(seq == 3 ? kMaxPacketBytes : 10, 1)});
    }
    // Five valid packets, 3 to 7, meet room for four. The newest one is dropped: 3 to 6 stay in
    // order and the caller is not blocked.
    ASSERT_EQ(rx.size(), 4U);
    for (uint64_t seq = 3; seq <= 6; ++seq) {
        auto item = rx.try_recv();
        ASSERT_TRUE(item && *item);
        EXPECT_EQ((*item)->packet.seq, seq);
        EXPECT_EQ((*item)->arrived, clock_.now());
    }
    // A replaced playback thread's queue takes nothing more.
    link->playback.reset();
    queue_audio_packet(*link, {8, {1}});
    EXPECT_EQ(rx.size(), 0U);
}

TEST_F(AudioLinkTest, PacketsLeaveOnlyFreshAndWhileWanted) {
    auto host = make(true);
    auto viewer = make(false);
    CapturedPacket packet{{1, {1}}, clock_.now()};
    // The age limit is exclusive: one microsecond below it a packet still goes out, exactly at it
    // the packet is stale.
    const auto fresh = clock_.now() + kStaleAfter - 1us;
    const auto stale = clock_.now() + kStaleAfter;
    {
        auto link = host.link->lock();
        EXPECT_FALSE(host_should_send(*link, packet, fresh, true));
        link->listen = true;
        // A stop flag placed by hand stands for a running capture thread, so the send checks can
        // be tried without one.
        link->capture_stop = new_stop_flag();
        EXPECT_TRUE(host_should_send(*link, packet, fresh, true));
        EXPECT_FALSE(host_should_send(*link, packet, stale, true));
        // The last argument can hold a packet back by itself, even when the link wants sound and
        // the packet is fresh.
        EXPECT_FALSE(host_should_send(*link, packet, fresh, false));
        link->listen = false;
        EXPECT_FALSE(host_should_send(*link, packet, fresh, true));
    }
    {
        auto link = viewer.link->lock();
        link->capture_stop = new_stop_flag();
        link->microphone = true;
        // The viewer's own wish is not enough; the host's consent must be set as well before
        // anything leaves.
        EXPECT_FALSE(viewer_should_send(*link, packet, fresh));
        link->microphone_allowed = true;
        EXPECT_TRUE(viewer_should_send(*link, packet, fresh));
        EXPECT_FALSE(viewer_should_send(*link, packet, stale));
    }
}

TEST_F(AudioLinkTest, ReleasingTheLinkEndsBothThreadsWithoutAReport) {
    auto made = make(true);
    apply_audio_request(*made.link->lock(), {true, true}, true, true);
    // Both threads must have reported before the release, or a late first report would be mistaken
    // for one caused by stopping.
    ASSERT_TRUE(recv_within(made.reports));
    ASSERT_TRUE(recv_within(made.reports));
    made.link.reset();
    EXPECT_TRUE(fake_->wait_all_closed(kPatience));
    // True only if the channel closed with nothing left in it, so both threads have let go of
    // their senders and neither reported its stop.
    EXPECT_TRUE(ends_empty(made.reports));
}

}  // namespace
}  // namespace quorvane::audio
