/*
 * Tests the host's shared state through the free functions that change it. Each fixture test
 * builds a fresh state with a hand-driven clock and an input recorder, so nothing reaches a real
 * display. A session enters through admit_session, which hands back a guard, becomes visible once
 * marked as streaming, and leaves when its guard is released or destroyed. The tests then read the
 * outcome from status snapshots, the recorded input and a count of repaint callbacks.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/host/host_state.h"
#include "os/input_recording.h"
#include "support/manual_clock.h"
#include "support/proto/proto_print.h"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using os::TargetRect;
using quorvane::proto::InputEvent;

class HostStateTest : public ::testing::Test {
  protected:
    HostStateOptions options() {
        HostStateOptions options;
        // With the pipe off, injected events go straight to the local injector, which is the
        // recorder, so a test can read them back from input_.
        options.input.injector.use_pipe = false;
        options.input.injector.open_local = os::recording_input_factory(input_);
        options.clock = &clock_;
        return options;
    }

    // Declaration order matters: state_ is built last, because its initializer calls options(),
    // which uses clock_ and input_. It is also destroyed first, while the clock and the counter
    // its callback increments still exist.
    test::ManualClock clock_;
    std::shared_ptr<os::InputRecord> input_ = std::make_shared<os::InputRecord>();
    std::atomic<int> repaints_{0};
    std::shared_ptr<HostState> state_ = create_host_state(
        "abc234", [this] { ++repaints_; }, std::make_shared<quorvane::net::Supervision>(),
        CaptureSettings{.bitrate = std::nullopt, .fps = 30}, options());

    // The lock lasts only for this expression and the result is a copy, so a test can call
    // status() repeatedly without holding the lock between checks.
    HostDisplayStatus status() const { return clone_host_status(*state_->status.lock()); }
};

TEST_F(HostStateTest, StartsEmpty) {
    EXPECT_EQ(status(), HostDisplayStatus{});
    EXPECT_EQ(state_->one_time_password.copy(), "abc234");
    EXPECT_EQ(state_->permanent_password.copy(), std::nullopt);
    EXPECT_EQ(state_->login_gate.failed_attempts(), 0u);
    EXPECT_FALSE(state_->system_host_ready.load());
    EXPECT_EQ(state_->capture.fps, 30u);
    EXPECT_TRUE(state_->sessions.lock()->empty());
}

TEST_F(HostStateTest, LabelsFollowStreamingSessionsInSessionOrder) {
    std::vector<AdmissionGuard> guards;
    // Admitted as 30, 10, 20 and later marked streaming as 30, 10, 20, so labels in the order 10,
    // 20, 30 can come only from sorting by session number.
    for (uint64_t session : {30, 10, 20}) {
        guards.push_back(admit_session(state_, session).value());
    }
    // Admitted but not streaming: not shown, not counted, no repaint.
    EXPECT_EQ(status().viewer_labels, std::nullopt);
    EXPECT_EQ(status().viewer_count, 0u);
    EXPECT_EQ(repaints_.load(), 0);

    set_host_error(*state_, "Не удалось запустить сеанс: x");
    mark_session_streaming(*state_, 30, "10.0.0.3:5");
    EXPECT_EQ(status().viewer_labels, "10.0.0.3:5");
    EXPECT_EQ(status().viewer_count, 1u);
    EXPECT_EQ(status().error, std::nullopt);  // a streaming session clears the owner's error
    mark_session_streaming(*state_, 10, "10.0.0.1:5");
    mark_session_streaming(*state_, 20, std::string(kRelayedPeerLabel));
    EXPECT_EQ(status().viewer_labels, "10.0.0.1:5, зритель (через сервер), 10.0.0.3:5");
    EXPECT_EQ(status().viewer_count, 3u);

    guards[2].release();  // session 20
    EXPECT_EQ(status().viewer_labels, "10.0.0.1:5, 10.0.0.3:5");
    EXPECT_EQ(status().viewer_count, 2u);
    guards.clear();
    EXPECT_EQ(status().viewer_labels, std::nullopt);
    EXPECT_EQ(status().viewer_count, 0u);
}

TEST_F(HostStateTest, EndingASessionLetsGoOfItsInputAndTheLastDropsTheInjector) {
    const TargetRect screen{0, 0, 1920, 1080};
    const InputEvent::Key shift_down{0x2A, false, true};
    const InputEvent::Key shift_up{0x2A, false, false};
    auto first = admit_session(state_, 1).value();
    auto second = admit_session(state_, 2).value();
    state_->input.lock()->track_viewer_input(1, screen, shift_down);
    state_->input.lock()->wait_carried();
    // Drops the recorded key press, leaving the release as the one event counted below. The wait
    // comes first so the press cannot arrive after the clearing.
    input_->injected.clear();

    first.release();
    state_->input.lock()->wait_carried();
    ASSERT_EQ(input_->injected.size(), 1u);
    EXPECT_EQ(input_->injected[0].event, InputEvent(shift_up));
    // Session 2 is still admitted, so the injector must outlive session 1.
    EXPECT_NE(state_->input.lock()->injector(), nullptr);
    second.release();
    state_->input.lock()->wait_carried();
    EXPECT_EQ(state_->input.lock()->injector(), nullptr);
}

TEST_F(HostStateTest, RemovingAnAbsentSessionStillReleasesInputAndRepaints) {
    // Session 77 was never admitted, yet its key is tracked as held. Removing it must inject one
    // release and ask for one repaint.
    state_->input.lock()->track_viewer_input(77, TargetRect{0, 0, 100, 100},
                                             InputEvent::Key{0x1D, false, true});
    state_->input.lock()->wait_carried();
    input_->injected.clear();
    remove_session_entry(*state_, 77);
    state_->input.lock()->wait_carried();
    EXPECT_EQ(input_->injected.size(), 1u);
    EXPECT_TRUE(state_->input.lock()->held().empty());
    EXPECT_EQ(repaints_.load(), 1);
}

TEST_F(HostStateTest, AtMostFourAdmittedEvenWhenManyFinishAtOnce) {
    std::vector<AdmissionGuard> running;
    for (uint64_t session = 1; session <= 3; ++session) {
        running.push_back(admit_session(state_, session).value());
    }
    std::atomic<int> admitted{0};
    // Keeps the winning guard alive past its thread. If it died there, its place would free up and
    // a second thread could get in, making the count 2.
    std::vector<std::optional<AdmissionGuard>> winners(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < winners.size(); ++i) {
        threads.emplace_back([&, i] {
            if (auto guard = admit_session(state_, 100 + i)) {
                ++admitted;
                winners[i] = std::move(*guard);
            } else {
                EXPECT_EQ(guard.error().full(),
                          "Уже подключены 4 зрителя. Дождитесь свободного места.");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Three sessions are already running and the limit is four, so one of the eight threads wins
    // and seven get the error.
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(state_->sessions.lock()->size(), 4u);
    // A session that ends makes room for the next one.
    running.pop_back();
    // Dropping session 3 leaves three admitted, so session 200 fits.
    EXPECT_TRUE(admit_session(state_, 200));
}

TEST_F(HostStateTest, WrongPasswordIsReplacedAndClearKeepsWhatItShould) {
    note_wrong_password(*state_, "10.0.0.1:5");
    clock_.advance(5s);
    note_wrong_password(*state_, "10.0.0.2:6");
    const auto wrong = status().wrong_password;
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->label, "10.0.0.2:6");
    // The clock moved 5 s between the two attempts, so this equality fails if the first attempt's
    // time was kept.
    EXPECT_EQ(wrong->at, clock_.now());
    EXPECT_EQ(repaints_.load(), 2);

    auto guard = admit_session(state_, 1).value();
    mark_session_streaming(*state_, 1, "10.0.0.1:5");
    {
        // The block gives up the lock before status() takes it again below.
        auto locked = state_->status.lock();
        locked->id = 123456789;
        locked->registration.state = RegistrationState::Online{.via_tcp = true};
        locked->error = "ошибка";
    }
    clear_host_status(*state_);
    const auto cleared = status();
    EXPECT_EQ(cleared.error, std::nullopt);
    EXPECT_EQ(cleared.viewer_labels, std::nullopt);
    EXPECT_EQ(cleared.registration, RegistrationState{});
    // The guard still holds session 1, so the count stays at 1 although the labels are cleared.
    EXPECT_EQ(cleared.viewer_count, 1u);
    EXPECT_EQ(cleared.id, 123456789u);
    EXPECT_EQ(cleared.wrong_password, wrong);
}

TEST(PeerLabel, RelayedPeersAndAddressText) {
    using asio::ip::make_address;
    using asio::ip::udp;
    EXPECT_EQ(peer_label(udp::endpoint(make_address("240.0.0.7"), 26660)),
              "зритель (через сервер)");
    EXPECT_EQ(peer_label(udp::endpoint(make_address("192.168.1.5"), 4000)), "192.168.1.5:4000");
    EXPECT_EQ(peer_label(udp::endpoint(make_address("2001:db8::1"), 5)), "[2001:db8::1]:5");
    // Differs from the relayed case in its first octet and is printed as an ordinary address, so a
    // high address alone does not mean relayed.
    EXPECT_EQ(peer_label(udp::endpoint(make_address("241.0.0.1"), 5)), "241.0.0.1:5");
}

}  // namespace
}  // namespace quorvane::host
