// The viewer's native window on a private Xvfb display: a quick click on a menu of its bar opens
// that menu every time, when the window takes its input at once and when its owner comes back
// for it only every 200 ms, as a loaded machine does. A close request then ends the window the
// first time, whatever the clicks left.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "os/glfw/window_imgui_ui.h"
#include "os/window_native.h"
#include "support/scoped_env.h"
#include "support/x11/x_user_input.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane::os {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Quorvane — menus";
constexpr int kClicks = 20;
constexpr auto kPatience = 15s;

std::vector<MenuItem> viewer_like_menu() {
    return {MenuItem::popup("Качество видео", {MenuItem::command("Оригинал", 1, true),
                                               MenuItem::command("Сбалансированное", 2)}),
            MenuItem::popup("Масштаб", {MenuItem::command("По размеру окна", 3, true),
                                        MenuItem::command("100 %", 4)}),
            MenuItem::command("Полный экран", 5)};
}

struct Pace {
    std::string name;
    std::chrono::milliseconds owner_pause;
};

class WindowMenus : public ::testing::TestWithParam<Pace> {
  protected:
    void SetUp() override {
        if (!xvfb_.ok()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        display_.emplace("DISPLAY", xvfb_.display());
        auto opened = open_native_window({kTitle, {480, 320}});
        ASSERT_TRUE(opened) << opened.error().full();
        window_ = std::move(*opened);
        window_->set_menu_bar(viewer_like_menu());
        input_ = test::XUserInput::open(xvfb_.display());
        ASSERT_TRUE(input_);
        ASSERT_TRUE(shot_.wait_for_window(kTitle, 60'000));
        items_ = menu_bar_item_rects(viewer_like_menu(),
                                     static_cast<float>(window_->window_size().width));
        // Let the window draw its bar before the first click.
        take_events(500ms);
    }

    // The window's events over `span`, its owner coming back every `owner_pause`.
    std::vector<WindowEvent> take_events(std::chrono::milliseconds span) {
        std::vector<WindowEvent> out;
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(GetParam().owner_pause);
            for (WindowEvent& event : window_->wait_events(20ms)) {
                out.push_back(std::move(event));
            }
        }
        return out;
    }

    // Waits (while serving the window) for an event of kind `Kind`.
    template <class Kind>
    bool wait_for_event() {
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(GetParam().owner_pause);
            for (const WindowEvent& event : window_->wait_events(20ms)) {
                if (std::holds_alternative<Kind>(event)) {
                    return true;
                }
            }
        }
        return false;
    }

    void quick_click(const WindowRect& item) {
        const auto [x, y] =
            shot_.to_root(static_cast<int16_t>(item.left + static_cast<int32_t>(item.width / 2)),
                          static_cast<int16_t>(item.top + static_cast<int32_t>(item.height / 2)));
        input_->click(static_cast<int16_t>(x), static_cast<int16_t>(y));
        input_->sync();
    }

    test::Xvfb xvfb_{800, 600};
    std::optional<test::ScopedEnv> display_;
    test::XWindowShot shot_{xvfb_.display()};
    std::unique_ptr<test::XUserInput> input_;
    std::unique_ptr<NativeWindow> window_;
    std::vector<WindowRect> items_;
};

// The two menus in turn, each closed by a click beside it: every click on a menu opens it.
TEST_P(WindowMenus, EveryQuickClickOpensItsMenuAndACloseRequestEndsTheWindow) {
    ASSERT_GE(items_.size(), 2u);
    // Below the menus' pop-ups, on the picture: a click there closes the menu that is open.
    const WindowRect picture{400, 280, 10, 10};
    for (int click = 0; click < kClicks; ++click) {
        quick_click(items_[static_cast<size_t>(click % 2)]);
        ASSERT_TRUE(wait_for_event<window_event::MenuOpened>())
            << "click " << click + 1 << " of " << kClicks << " opened no menu";
        quick_click(picture);
        take_events(100ms);
    }
    // A press left without its release on the menu bar, then the window manager's close.
    const auto [x, y] = shot_.to_root(static_cast<int16_t>(items_[2].left + 4),
                                      static_cast<int16_t>(items_[2].top + 4));
    input_->move(static_cast<int16_t>(x), static_cast<int16_t>(y));
    input_->button(1, true);
    input_->sync();
    take_events(300ms);
    shot_.request_close();
    EXPECT_TRUE(wait_for_event<window_event::CloseRequested>());
    input_->button(1, false);
    input_->sync();
}

INSTANTIATE_TEST_SUITE_P(Paces, WindowMenus,
                         ::testing::Values(Pace{"Quick", 0ms}, Pace{"OwnerEvery200ms", 200ms}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace quorvane::os
