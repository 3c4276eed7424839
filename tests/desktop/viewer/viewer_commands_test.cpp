/*
 * Drives a viewer window on a fake native window through menu commands and strip events, then
 * checks the messages bound for the host and the state left on the fake. The first tests cover the
 * menu items, the later ones full screen and its strip, whose timers run on the hand-driven clock.
 * Reading the sent messages also removes them, so a test reads once to discard setup traffic and
 * again after the step it checks. Changes to the shared state reach the window at the next frame
 * tick.
 */
#include "desktop/viewer/viewer_fixture.h"

namespace quorvane::test {
namespace {

namespace we = os::window_event;
namespace command = viewer::menu_command;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

class ViewerCommands : public ViewerFixture {
  protected:
    // Hands the window two monitors and shows monitor `shown`: the shown monitor follows the
    // first picture decoded from it.
    void show_monitors(uint32_t shown) {
        // One tick picks up both the list and the frame. Unit 0 is the stream's keyframe, so it
        // can be decoded without earlier frames. The closing sent() discards what this setup
        // causes. A failed ASSERT leaves this helper but not the calling test.
        shared->set_monitors({{1, 1920, 1080}, {2, 1280, 1024}});
        shared->push_frame(small_frame(0, 1, shown));
        viewer->on_frame_tick();
        ASSERT_EQ(viewer->shown_monitor(), shown);
        sent();
    }
};

// Sound starts with listening on and the microphone off. Each sound item flips its own flag, but
// the message carries both, so the second one still says listen: false. Stretch is local to the
// window and adds no message. Without a monitor list the bar begins with the quality menu.
TEST_F(ViewerCommands, QualityScaleAndSoundItemsSendTheirMessagesAndMoveTheirMarks) {
    open();
    viewer->handle_command(command::kQuality1080);
    viewer->handle_command(command::kListen);
    viewer->handle_command(command::kMicrophone);
    viewer->handle_command(command::kScaleStretch);
    EXPECT_EQ(sent(), (Texts{"SetQuality(MaxHeight(1080))",
                             "AudioControl { listen: false, microphone: false }",
                             "AudioControl { listen: false, microphone: true }"}));
    const auto& bar = fake->menu_bar;
    ASSERT_EQ(menu_texts(bar)[0], "Качество видео");
    EXPECT_TRUE(bar[0].items[2].checked);
    EXPECT_TRUE(bar[1].items[1].checked);  // Stretch
    EXPECT_FALSE(bar[2].checked);          // "Звук ПК" off
    EXPECT_TRUE(bar[3].checked);           // "Мой микрофон" on
    EXPECT_EQ(viewer->scale_mode(), viewer::ScaleMode::Stretch);
}

TEST_F(ViewerCommands, RestartIsAskedFirstAndCtrlAltDelNeedsTheHostsOffer) {
    open();
    key(0x1E, true);
    viewer->handle_command(command::kRestart);  // declined
    EXPECT_EQ(fake->questions.size(), 1u);
    // The question released the pressed key anyway.
    EXPECT_EQ(sent(), (Texts{"Input(Key { scancode: 30, extended: false, down: true })",
                             "Input(Key { scancode: 30, extended: false, down: false })"}));
    fake->answer_yes = true;
    viewer->handle_command(command::kRestart);
    viewer->handle_command(command::kSecureAttention);
    EXPECT_EQ(sent(), (Texts{"Restart", "SecureAttention"}));

    // Opening again replaces the fake window and the channel, so the question list starts empty
    // and the last check shows that an unoffered restart is dropped without asking.
    auto params = full_params();
    params.secure_attention = false;
    params.restart = false;
    open(params);
    viewer->handle_command(command::kRestart);
    viewer->handle_command(command::kSecureAttention);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(fake->questions.empty());
}

TEST_F(ViewerCommands, ViewOnlyKeepsCtrlAltDelButNotTheMicrophone) {
    auto params = full_params();
    params.view_only = true;
    params.restart = false;
    open(params);
    viewer->handle_command(command::kMicrophone);
    viewer->handle_command(command::kSecureAttention);
    EXPECT_EQ(sent(), Texts{"SecureAttention"});
}

TEST_F(ViewerCommands, MonitorSwitchReleasesHeldButtonsOnTheOldMonitorFirst) {
    open();
    show_monitors(1);
    viewer->handle_event(we::Button{os::PointerButton::Left, true, {0, 218}});
    sent();
    // The command counts positions in the list, not monitor ids: position 1 is monitor 2. The
    // release must name monitor 1 and come before the selection, so that the button goes up where
    // it was pressed.
    viewer->handle_command(command::kMonitorFirst + 1);
    EXPECT_EQ(sent(), (Texts{"MonitorInput { monitor: 1, event: MouseButton { button: Left, "
                             "down: false } }",
                             "SelectMonitor(2)"}));
    EXPECT_EQ(viewer->held_buttons(), 0);
    // The shown monitor changes only with its first picture; until then it is still 1.
    EXPECT_EQ(viewer->shown_monitor(), 1u);

    // The monitor already shown, an index past the list, or a reconnection: nothing.
    viewer->handle_command(command::kMonitorFirst);
    viewer->handle_command(command::kMonitorFirst + 7);
    shared->set_state({viewer::ViewerState::Status{"Переподключение… попытка 1"}}, false);
    shared->set_monitors({{1, 1920, 1080}, {2, 1280, 1024}});
    viewer->on_frame_tick();
    viewer->handle_command(command::kMonitorFirst + 1);
    EXPECT_TRUE(sent().empty());
}

class ViewerFullscreen : public ViewerFixture {
  protected:
    void SetUp() override {
        open();
        // Set before the command, because entering full screen places the strip without waiting
        // for a timer. Row 600 keeps the pointer clear of the 40-row strip.
        fake->whole = {1920, 1080};
        fake->cursor = os::WindowPoint{960, 600};
        viewer->handle_command(command::kFullscreen);
        ASSERT_TRUE(viewer->fullscreen());
    }
    // Runs the strip's timer for `duration`, 150 ms at a time.
    void run_for(std::chrono::milliseconds duration) {
        // Rounds up to whole steps: 1650 ms takes 11 steps, and 5000 ms takes 34, which is 5100 ms
        // on the clock.
        for (auto left = duration; left > 0ms; left -= 150ms) {
            clock.advance(150ms);
            viewer->run_timers();
        }
    }
    bool bar_shown() const { return fake->bar.has_value(); }
};

TEST_F(ViewerFullscreen, StripShowsOnEntryAndHides18SecondsAfterThePointerLeaves) {
    EXPECT_TRUE(fake->is_fullscreen);
    EXPECT_TRUE(fake->menu_bar.empty());
    ASSERT_TRUE(bar_shown());
    EXPECT_EQ(fake->bar->rect, (os::WindowRect{640, 0, 640, 40}));
    EXPECT_EQ(fake->bar->cells[0].text, "Quorvane · Настройки ▾");
    EXPECT_EQ(fake->bar->cells[1].text, "В окно  ·  Ctrl+Alt+Enter");
    // The checks stand on either side of 1800 ms: still up after 11 steps, gone after 13, at 1950
    // ms.
    run_for(1650ms);
    EXPECT_TRUE(bar_shown());
    run_for(300ms);
    EXPECT_FALSE(bar_shown());

    // The top two rows call it; it stays while the pointer is on it.
    fake->cursor = os::WindowPoint{700, 1};
    run_for(150ms);
    EXPECT_TRUE(bar_shown());
    fake->cursor = os::WindowPoint{700, 30};
    run_for(3000ms);
    EXPECT_TRUE(bar_shown());
    fake->cursor = os::WindowPoint{700, 300};
    run_for(1650ms);
    EXPECT_TRUE(bar_shown());
    run_for(300ms);
    EXPECT_FALSE(bar_shown());
    // Outside the strip's columns the top rows do nothing.
    fake->cursor = os::WindowPoint{100, 0};
    run_for(300ms);
    EXPECT_FALSE(bar_shown());
}

TEST_F(ViewerFullscreen, StripStaysHiddenDuringADragAndWhenAnotherWindowIsInFront) {
    // The strip is still inside its time from entry here, so the drag has to hide it, not just
    // keep it from opening. Later, losing the front hides it although the pointer still rests on
    // row 0.
    viewer->handle_event(we::Button{os::PointerButton::Left, true, {700, 5}});
    fake->cursor = os::WindowPoint{700, 0};
    run_for(150ms);
    EXPECT_FALSE(bar_shown());
    viewer->handle_event(we::Button{os::PointerButton::Left, false, {700, 0}});
    run_for(150ms);
    EXPECT_TRUE(bar_shown());
    fake->focused = false;
    run_for(150ms);
    EXPECT_FALSE(bar_shown());
}

TEST_F(ViewerFullscreen, ReconnectingKeepsTheStripUpWithItsText) {
    // Hides the strip first, so that the status has to bring it back. The new session then starts
    // a fresh 1800 ms countdown. The strip shows the status without the attempt number, which the
    // title keeps.
    run_for(3000ms);
    EXPECT_FALSE(bar_shown());
    shared->set_state({viewer::ViewerState::Status{"Переподключение… попытка 2"}}, false);
    viewer->on_frame_tick();
    run_for(5000ms);
    ASSERT_TRUE(bar_shown());
    EXPECT_EQ(fake->bar->cells[0].text, "Переподключение…");
    EXPECT_EQ(fake->titles.back(), "Quorvane — Переподключение… попытка 2");
    shared->set_state({viewer::ViewerState::Session{"Quorvane — host напрямую", 1920, 1080}},
                      false);
    viewer->on_frame_tick();
    EXPECT_EQ(fake->bar->cells[0].text, "Quorvane · Настройки ▾");
    run_for(1650ms);
    EXPECT_TRUE(bar_shown());
    run_for(300ms);
    EXPECT_FALSE(bar_shown());
}

TEST_F(ViewerFullscreen, StripClicksOpenSettingsLeaveOrMinimise) {
    // The second number equals the strip's width and the first is a place along it: 100 opens the
    // settings, 620 minimises and 300 leaves full screen. Leaving comes last because it removes
    // the strip.
    viewer->handle_event(we::BarClicked{100, 640});
    ASSERT_TRUE(fake->popup);
    EXPECT_EQ(menu_texts(*fake->popup).back(), "Выйти из полного экрана\tCtrl+Alt+Enter");
    viewer->handle_event(we::BarClicked{620, 640});
    EXPECT_EQ(fake->minimise_calls, 1u);
    viewer->handle_event(we::BarClicked{300, 640});
    EXPECT_FALSE(viewer->fullscreen());
    EXPECT_FALSE(fake->is_fullscreen);
    EXPECT_FALSE(bar_shown());
    EXPECT_EQ(menu_texts(fake->menu_bar).back(), "Полный экран (Ctrl+Alt+Enter)");
}

class ViewerFullscreenFailure : public ViewerFixture {
    void configure(FakeNativeWindow& window) override { window.fail_fullscreen = true; }
};

TEST_F(ViewerFullscreenFailure, WindowStaysWindowedWithItsMenu) {
    open();
    viewer->handle_command(command::kFullscreen);
    EXPECT_FALSE(viewer->fullscreen());
    EXPECT_FALSE(fake->menu_bar.empty());
    EXPECT_FALSE(fake->bar);
}

}  // namespace
}  // namespace quorvane::test
