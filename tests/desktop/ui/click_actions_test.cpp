// Clicks on the main window take their action every time: a quick hand whose press and release
// reach the window together, and a window whose every frame takes 200 ms, as on a loaded
// machine. Each click is checked by what it does (the tab shown, the box ticked, the form open,
// the password saved, the connection asking for its password), never by pixels alone.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "panel_window.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::ui {
namespace {

using namespace std::chrono_literals;
using fixture::PanelWindow;

constexpr int kClicks = 20;
// Far longer than any frame here: a click that has not acted by then never will.
constexpr auto kActionPatience = 15s;

struct Pace {
    std::string name;
    std::chrono::milliseconds frame_pause;
};

class ClickActions : public ::testing::TestWithParam<Pace> {
  protected:
    void SetUp() override {
        if (!fixture::with_online_host(window_, [](MainApp& app) {
                app.config->lock()->devices = {{"123 456 789", "Главный офис", 0, false}};
                (*app.presence->lock())["123 456 789"] = {net::rendezvous::PresenceState::kOnline,
                                                          true, 42};
            })) {
            GTEST_SKIP() << "no window on Xvfb";
        }
        ASSERT_TRUE(window_.wait_for_item("card button:123 456 789"));
        window_.slow_frames(GetParam().frame_pause);
    }

    // Clicks quickly `kClicks` times, click n on the widget `target(n)`: before each click
    // `prepare` runs on the GUI thread, after it `acted` must come to hold.
    void click_each_time(const std::function<std::string(int)>& target,
                         const std::function<void(MainApp&, int)>& prepare,
                         const std::function<bool(MainApp&, int)>& acted) {
        std::map<std::string, ItemRect> seen;
        for (int click = 0; click < kClicks; ++click) {
            window_.on_gui([&](MainApp& app) { prepare(app, click); });
            const std::string name = target(click);
            if (!seen.contains(name)) {
                const auto rect = window_.wait_for_item(name);
                ASSERT_TRUE(rect) << name;
                seen[name] = *rect;
            }
            window_.quick_click(seen[name]);
            ASSERT_TRUE(window_.wait_until([&](MainApp& app) { return acted(app, click); },
                                           kActionPatience))
                << "click " << click + 1 << " of " << kClicks << " on " << name << " did nothing";
        }
    }

    static std::function<std::string(int)> always(const std::string& name) {
        return [name](int) { return name; };
    }

    // The sealing key of the permanent password goes to this test's folder.
    test::TempDir config_home_;
    test::ScopedEnv config_env_{"XDG_CONFIG_HOME", config_home_.path().string()};
    PanelWindow window_{fixture::whole_main_window, 1100, 660, PanelWindow::Around::Nothing};
};

TEST_P(ClickActions, TheTabsSwitch) {
    click_each_time(
        [](int click) { return click % 2 == 0 ? "tab:Настройки" : "tab:Компьютеры"; },
        [](MainApp&, int) {},
        [](MainApp& app, int click) { return app.settings_selected == (click % 2 == 0); });
}

TEST_P(ClickActions, TheRememberBoxTicks) {
    click_each_time(
        always("Запомнить пароль"), [](MainApp&, int) {},
        [](MainApp& app, int click) { return app.remember_password == (click % 2 == 1); });
}

TEST_P(ClickActions, TheEyeShowsAndHidesThePassword) {
    click_each_time(
        always("eye"), [](MainApp&, int) {},
        [](MainApp& app, int click) { return app.show_one_time_password == (click % 2 == 0); });
}

// "Задать…" opens the form, "Отмена" closes it again: both are clicks that must act.
TEST_P(ClickActions, SetOpensThePasswordFormAndCancelClosesIt) {
    window_.on_gui([](MainApp& app) { app.settings_selected = true; });
    click_each_time([](int click) { return click % 2 == 0 ? "Задать…" : "Отмена"; },
                    [](MainApp&, int) {},
                    [](MainApp& app, int click) {
                        return app.permanent_password_draft.has_value() == (click % 2 == 0);
                    });
}

TEST_P(ClickActions, SaveSavesThePermanentPassword) {
    window_.on_gui([](MainApp& app) { app.settings_selected = true; });
    const auto password = [](int click) { return "secret" + std::to_string(1000 + click); };
    click_each_time(
        always("Сохранить"),
        [&](MainApp& app, int click) { app.permanent_password_draft = password(click); },
        [&](MainApp& app, int click) {
            return *app.host->permanent_password.read() == std::optional(password(click)) &&
                   !app.permanent_password_draft;
        });
}

// Without a remembered password, a card's "Подключиться" takes its computer as the target and
// asks for the password in the field that has the keyboard.
TEST_P(ClickActions, ACardsConnectAsksForThePassword) {
    bool target_set = false;
    click_each_time(
        always("card button:123 456 789"),
        [&](MainApp& app, int) {
            app.target_text.clear();
            target_set = false;
        },
        [&](MainApp& app, int) {
            target_set = target_set || app.target_text == "123 456 789";
            return target_set && ImGui::GetIO().WantTextInput;
        });
}

INSTANTIATE_TEST_SUITE_P(Paces, ClickActions,
                         ::testing::Values(Pace{"Quick", 0ms}, Pace{"FramesOf200ms", 200ms}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace quorvane::ui

namespace quorvane::ui {
namespace {

// A window manager's close ends the main window the first time, whatever the clicks before it
// left: done, or a button still held down.
TEST(MainWindowClose, TheFirstCloseRequestEndsTheWindowAfterClicks) {
    constexpr int kWindows = 20;
    for (int round = 0; round < kWindows; ++round) {
        SCOPED_TRACE("window " + std::to_string(round + 1) + " of " + std::to_string(kWindows));
        PanelWindow window(fixture::whole_main_window, 1100, 660, PanelWindow::Around::Nothing);
        if (!fixture::with_online_host(window)) {
            GTEST_SKIP() << "no window on Xvfb";
        }
        ASSERT_TRUE(window.quick_click("eye"));
        ASSERT_TRUE(window.quick_click("tab:Настройки"));
        const bool held = round % 2 == 0;
        if (held) {
            ASSERT_TRUE(window.press_on("tab:Компьютеры"));
        } else {
            ASSERT_TRUE(window.quick_click("Задать…"));
        }
        window.request_close();
        EXPECT_TRUE(window.ended_within(kActionPatience))
            << (held ? "with a button held" : "after a quick click");
        window.release_buttons();
    }
}

}  // namespace
}  // namespace quorvane::ui
