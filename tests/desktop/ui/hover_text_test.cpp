// Hover texts of the whole main window, drawn by the real window shell on Xvfb: a long refusal
// of the ID server is read whole inside the window, and a hover never covers what it explains.
// Screenshots go to the build folder's "screenshots".
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "panel_window.h"

namespace quorvane::ui {

std::ostream& operator<<(std::ostream& out, const ItemRect& rect) {
    return out << "(" << rect.left << ", " << rect.top << ") – (" << rect.right << ", "
               << rect.bottom << ")";
}

namespace {

using fixture::PanelWindow;

constexpr float kWidth = 1100;
constexpr float kHeight = 660;
// A line of the hover's text, at most.
constexpr float kHoverLine = 16;

// What an ID server's certificate refusal reads like: 308 characters.
const std::string kRefusal =
    "сертификат ID-сервера 198.51.100.170:26660 не принят: сертификат выдан другим, чужим "
    "центром сертификации. Сертификат своего ID-сервера должен выдать центр сертификации из "
    "файла, названного в ключе server_ca файла настроек quorvane.conf, на имя или адрес, "
    "которым сервер записан в server, или на имя quorvane";

bool inside(const ItemRect& inner, const ItemRect& outer) {
    return inner.left >= outer.left && inner.right <= outer.right && inner.top >= outer.top &&
           inner.bottom <= outer.bottom;
}

bool overlap(const ItemRect& a, const ItemRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

class HoverTexts : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fixture::with_online_host(window_, [](MainApp& app) {
                app.host->status.lock()->registration.state =
                    host::RegistrationState::Offline{kRefusal};
            })) {
            GTEST_SKIP() << "no window on Xvfb";
        }
    }

    // Rests the pointer on `name` and gives the hover's frame and text once it has settled.
    void hover_over(const std::string& name, std::optional<ItemRect>& hover,
                    std::optional<ItemRect>& text) {
        ASSERT_TRUE(window_.point_at(name)) << name;
        ASSERT_TRUE(window_.wait_for_item("hover")) << "no hover over " << name;
        // Its first frame measures it; it shows from the next.
        window_.wait_for_item("hover");
        hover = window_.wait_for_item("hover");
        text = window_.wait_for_item("hover-text");
        ASSERT_TRUE(hover && text);
    }

    PanelWindow window_{fixture::whole_main_window, static_cast<int>(kWidth),
                        static_cast<int>(kHeight), PanelWindow::Around::Nothing};
};

TEST_F(HoverTexts, ALongRefusalWrapsInsideTheWindowAndNoHoverCoversItsLine) {
    const ItemRect window{0, 0, kWidth, kHeight};
    for (const bool settings : {false, true}) {
        SCOPED_TRACE(settings ? "settings tab" : "home panel");
        window_.on_gui([settings](MainApp& app) { app.settings_selected = settings; });
        const std::string line =
            settings ? "status line:Нет связи с сервером ID — подключиться можно только по "
                       "адресу в сети."
                     : "status line:Нет связи с сервером";
        std::optional<ItemRect> hover;
        std::optional<ItemRect> text;
        hover_over(line, hover, text);
        std::cout << "hover " << *hover << ", its text " << *text << "\n";
        window_.screenshot(settings ? "hover_refusal_settings" : "hover_refusal_home");
        EXPECT_TRUE(inside(*hover, window)) << *hover;
        // Every word is drawn: the whole wrapped text lies inside the hover's frame.
        EXPECT_TRUE(inside(*text, *hover)) << *text << " in " << *hover;
        // Wider than the window in one line: wrapped into two lines or more.
        EXPECT_GT(text->bottom - text->top, 1.5f * kHoverLine) << "the text was not wrapped";
        EXPECT_FALSE(overlap(*hover, *window_.wait_for_item(line)));
    }
}

TEST_F(HoverTexts, TheSetButtonsHoverLeavesItsLabelFree) {
    window_.on_gui([](MainApp& app) { app.settings_selected = true; });
    std::optional<ItemRect> hover;
    std::optional<ItemRect> text;
    hover_over("Задать…", hover, text);
    window_.screenshot("hover_set_button");
    const auto button = window_.wait_for_item("Задать…");
    ASSERT_TRUE(button);
    EXPECT_FALSE(overlap(*hover, *button)) << *hover << " over " << *button;
    EXPECT_TRUE(inside(*hover, ItemRect{0, 0, kWidth, kHeight})) << *hover;
}

}  // namespace
}  // namespace quorvane::ui
