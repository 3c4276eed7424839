#include "desktop/input/host_input.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "os/input_recording.h"
#include "support/proto/proto_print.h"

namespace quorvane::input {
namespace {

using os::RecordedInput;
using Key = InputEvent::Key;
using Button = InputEvent::MouseButton;
using Move = InputEvent::MouseMove;
using Unicode = InputEvent::Unicode;

constexpr ViewerKey kA = 11;
constexpr ViewerKey kB = 22;
const TargetRect kMonitor{0, 0, 1920, 1080};
const TargetRect kOtherMonitor{1920, 0, 3840, 1080};
const Key kShiftDown{0x2A, false, true};
const Key kShiftUp{0x2A, false, false};
const Key kCtrlDown{0x1D, false, true};
const Key kCtrlUp{0x1D, false, false};

class HostInputTest : public ::testing::Test {
  protected:
    HostInputTest() {
        HostInputOptions options;
        options.injector.use_pipe = false;
        options.injector.open_local = os::recording_input_factory(record_);
        host_ = std::make_unique<HostInput>(std::move(options));
    }

    // The events injected since the last call, once the carrier has carried out what it had.
    std::vector<InputEvent> injected() {
        host_->wait_carried();
        std::vector<InputEvent> events;
        for (const auto& entry : record_->injected) {
            events.push_back(entry.event);
        }
        record_->injected.clear();
        return events;
    }

    std::shared_ptr<os::InputRecord> record_ = std::make_shared<os::InputRecord>();
    std::unique_ptr<HostInput> host_;
};

using Events = std::vector<InputEvent>;

TEST_F(HostInputTest, AKeyHeldByTwoViewersIsReleasedWhenBothLetGo) {
    host_->track_viewer_input(kA, kMonitor, kShiftDown);
    host_->track_viewer_input(kB, kMonitor, kShiftDown);
    // Every press goes through, even of a key someone already holds.
    EXPECT_EQ(injected(), (Events{kShiftDown, kShiftDown}));
    host_->track_viewer_input(kA, kMonitor, kShiftUp);
    EXPECT_EQ(injected(), Events{});
    // A second release by A, who no longer holds it, changes nothing.
    host_->track_viewer_input(kA, kMonitor, kShiftUp);
    EXPECT_EQ(injected(), Events{});
    host_->track_viewer_input(kB, kMonitor, kShiftUp);
    EXPECT_EQ(injected(), Events{kShiftUp});
}

TEST_F(HostInputTest, ReleasesOfUnheldInputAreDropped) {
    // No viewer has an entry yet.
    host_->track_viewer_input(kA, kMonitor, kShiftUp);
    host_->track_viewer_input(kA, kMonitor, Button{MouseButtonKind::Left{}, false});
    host_->track_viewer_input(kA, kMonitor, Unicode{0x0444, false});
    // B holds Ctrl; A, who holds nothing, releases it.
    host_->track_viewer_input(kB, kMonitor, kCtrlDown);
    injected();
    host_->track_viewer_input(kA, kMonitor, kCtrlUp);
    EXPECT_EQ(injected(), Events{});
    // An extended key is another key than its plain twin.
    host_->track_viewer_input(kB, kMonitor, Key{0x1D, true, false});
    EXPECT_EQ(injected(), Events{});
}

TEST_F(HostInputTest, AViewerLeavingLetsGoOfWhatOnlyItHolds) {
    host_->track_viewer_input(kA, kMonitor, kCtrlDown);
    host_->track_viewer_input(kA, kMonitor, kShiftDown);
    host_->track_viewer_input(kA, kMonitor, Unicode{0x0444, true});
    host_->track_viewer_input(kA, kMonitor, Button{MouseButtonKind::Right{}, true});
    host_->track_viewer_input(kB, kMonitor, kShiftDown);
    injected();
    host_->release_viewer_input(kA, false);
    // Keys, then buttons, then characters; Shift stays down for B.
    EXPECT_EQ(injected(),
              (Events{kCtrlUp, Button{MouseButtonKind::Right{}, false}, Unicode{0x0444, false}}));
    EXPECT_EQ(host_->held().count(kA), 0u);
    // B's release is now the last one and goes through.
    host_->track_viewer_input(kB, kMonitor, kShiftUp);
    EXPECT_EQ(injected(), Events{kShiftUp});
}

TEST_F(HostInputTest, TheLastViewerLeavingDropsTheInjector) {
    host_->set_input_target({});
    ASSERT_NE(host_->injector(), nullptr);
    host_->track_viewer_input(kA, kMonitor, kCtrlDown);
    host_->release_viewer_input(kA, true);
    host_->wait_carried();
    EXPECT_EQ(host_->injector(), nullptr);
    EXPECT_EQ(record_->closed, record_->opened);
    // Ctrl went up once, from the viewer's release; the injector held nothing more.
    EXPECT_EQ(injected(), (Events{kCtrlDown, kCtrlUp}));
    // The next session starts afresh.
    host_->track_viewer_input(kB, kMonitor, Move{1, 2});
    EXPECT_NE(host_->injector(), nullptr);
    EXPECT_EQ(injected(), (Events{Move{1, 2}}));
}

TEST_F(HostInputTest, ClicksGoWhereTheClickingViewersPointerIs) {
    host_->route_viewer_input(kA, kMonitor, Move{100, 100});
    host_->route_viewer_input(kB, kMonitor, Move{60000, 60000});
    EXPECT_EQ(injected(), (Events{Move{100, 100}, Move{60000, 60000}}));
    host_->route_viewer_input(kA, kMonitor, Button{MouseButtonKind::Left{}, true});
    EXPECT_EQ(injected(), (Events{Move{100, 100}, Button{MouseButtonKind::Left{}, true}}));
    // A release brings nothing back; a wheel does.
    host_->route_viewer_input(kA, kMonitor, Button{MouseButtonKind::Left{}, false});
    EXPECT_EQ(injected(), (Events{Button{MouseButtonKind::Left{}, false}}));
    host_->route_viewer_input(kB, kMonitor, InputEvent::Wheel{0, 120});
    EXPECT_EQ(injected(), (Events{Move{60000, 60000}, InputEvent::Wheel{0, 120}}));
    // B's monitor changed: its old position means nothing there, so the click is central.
    host_->route_viewer_input(kB, kOtherMonitor, Button{MouseButtonKind::Right{}, true});
    EXPECT_EQ(injected(), (Events{Move{0x8000, 0x8000}, Button{MouseButtonKind::Right{}, true}}));
    EXPECT_EQ(record_->injected.size(), 0u);
    // A viewer that never moved clicks in the centre too.
    host_->route_viewer_input(33, kMonitor, Button{MouseButtonKind::Middle{}, true});
    EXPECT_EQ(injected(), (Events{Move{0x8000, 0x8000}, Button{MouseButtonKind::Middle{}, true}}));
    // Plain input gets no such move.
    host_->track_viewer_input(kA, kMonitor, Button{MouseButtonKind::X1{}, true});
    EXPECT_EQ(injected(), (Events{Button{MouseButtonKind::X1{}, true}}));
}

TEST_F(HostInputTest, EveryEventIsAimedAtItsViewersMonitor) {
    host_->route_viewer_input(kA, kMonitor, Move{0, 0});
    host_->route_viewer_input(kB, kOtherMonitor, Button{MouseButtonKind::Left{}, true});
    host_->wait_carried();
    ASSERT_EQ(record_->injected.size(), 3u);
    EXPECT_EQ(record_->injected[0], (RecordedInput{Move{0, 0}, kMonitor}));
    EXPECT_EQ(record_->injected[1], (RecordedInput{Move{0x8000, 0x8000}, kOtherMonitor}));
    EXPECT_EQ(record_->injected[2],
              (RecordedInput{Button{MouseButtonKind::Left{}, true}, kOtherMonitor}));
    // Leaving forgets the pointer.
    host_->release_viewer_input(kA, false);
    injected();
    host_->route_viewer_input(kA, kMonitor, InputEvent::Wheel{0, -120});
    EXPECT_EQ(injected(), (Events{Move{0x8000, 0x8000}, InputEvent::Wheel{0, -120}}));
}

TEST_F(HostInputTest, UnicodeUnitsAreHeldPerViewerOnly) {
    host_->track_viewer_input(kA, kMonitor, Unicode{0xD83D, true});
    host_->track_viewer_input(kA, kMonitor, Unicode{0xDE00, true});
    ASSERT_NE(host_->injector(), nullptr);
    // The injector's own sets hold keys and buttons only.
    EXPECT_TRUE(host_->injector()->held_keys().empty());
    injected();
    host_->release_viewer_input(kA, false);
    EXPECT_EQ(injected(), (Events{Unicode{0xD83D, false}, Unicode{0xDE00, false}}));
}

// A display that stops answering (an X server that hangs) while a viewer goes on sending: the
// viewer's input never waits for it, since a session hands input on without waiting, and what
// waits for the display is bounded. Past the bound a move or a press is dropped, and a dropped
// press is not held; a release of what is held always goes, so nothing stays down once the
// display answers again, and what went is carried out in order.
TEST(HostInputOnAHungDisplay, WaitingInputIsBoundedAndReleasesAlwaysGo) {
    struct Hang {
        std::mutex mutex;
        std::condition_variable changed;
        bool hung = true;
        bool entered = false;
    };
    class HangingInput final : public os::LocalInput {
      public:
        HangingInput(std::shared_ptr<Hang> hang, std::unique_ptr<os::LocalInput> inner)
            : hang_(std::move(hang)), inner_(std::move(inner)) {}
        Status inject(const InputEvent& event, const TargetRect& target) override {
            std::unique_lock lock(hang_->mutex);
            hang_->entered = true;
            hang_->changed.notify_all();
            hang_->changed.wait(lock, [this] { return !hang_->hung; });
            return inner_->inject(event, target);
        }

      private:
        std::shared_ptr<Hang> hang_;
        std::unique_ptr<os::LocalInput> inner_;
    };
    auto hang = std::make_shared<Hang>();
    auto record = std::make_shared<os::InputRecord>();
    HostInputOptions options;
    options.injector.use_pipe = false;
    options.injector.open_local = [hang, record]() -> Result<std::unique_ptr<os::LocalInput>> {
        auto inner = os::recording_input_factory(record)();
        if (!inner) {
            return std::unexpected(inner.error());
        }
        return std::unique_ptr<os::LocalInput>(
            std::make_unique<HangingInput>(hang, std::move(*inner)));
    };
    HostInput host(std::move(options));

    host.track_viewer_input(kA, kMonitor, kShiftDown);
    {
        std::unique_lock lock(hang->mutex);
        hang->changed.wait(lock, [&] { return hang->entered; });
    }
    // The display now holds the press; everything else waits for it.
    constexpr int kMoves = 5000;
    for (int i = 0; i < kMoves; ++i) {
        host.track_viewer_input(kA, kMonitor, Move{static_cast<uint16_t>(i), 0});
    }
    host.track_viewer_input(kA, kMonitor, kCtrlDown);  // dropped: not held
    host.track_viewer_input(kA, kMonitor, kCtrlUp);    // so no release either
    host.track_viewer_input(kA, kMonitor, kShiftUp);   // held: goes past the bound
    {
        std::lock_guard lock(hang->mutex);
        hang->hung = false;
    }
    hang->changed.notify_all();
    host.wait_carried();

    std::vector<InputEvent> expected{kShiftDown};
    for (size_t i = 0; i < kCarriedInputLimit; ++i) {
        expected.push_back(Move{static_cast<uint16_t>(i), 0});
    }
    expected.push_back(kShiftUp);
    std::vector<InputEvent> carried;
    for (const auto& entry : record->injected) {
        carried.push_back(entry.event);
    }
    EXPECT_EQ(carried, expected);
    EXPECT_TRUE(host.held().at(kA).empty());
}

}  // namespace
}  // namespace quorvane::input
