#include "os/x11/viewer_indicator_x11.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/x11/x_user_input.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane::os {
namespace {

using Place = std::pair<int32_t, int32_t>;

TEST(ViewerIndicatorPlace, DefaultCornerAndClamping) {
    struct Case {
        std::optional<Place> wanted;
        int32_t left, top, right, bottom;
        Place expected;
    };
    const Case cases[] = {
        // 16 px from the right and the top edge of the work area.
        {std::nullopt, 0, 0, 1280, 720, {1280 - 162 - 16, 16}},
        {std::nullopt, 100, 30, 900, 600, {900 - 162 - 16, 46}},
        // A work area narrower than the box: its left edge; lower than it: its top.
        {std::nullopt, 50, 0, 150, 20, {50, 0}},
        // A dropped place is kept inside the area...
        {Place{300, 200}, 0, 0, 1280, 720, {300, 200}},
        // ...and moved back into it when the monitor is smaller or elsewhere.
        {Place{2000, -50}, 0, 0, 1280, 720, {1280 - 162, 0}},
        {Place{-400, 900}, 0, 0, 1280, 720, {0, 720 - 34}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place_indicator(c.wanted, c.left, c.top, c.right, c.bottom), c.expected)
            << c.left << " " << c.top << " " << c.right << " " << c.bottom;
    }
}

class ViewerIndicatorTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(xvfb_.ok()); }

    // Lets the box handle its events until `done` holds (a generous limit).
    bool pump_until(ViewerIndicator& indicator, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            indicator.handle_events();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    bool has_white_text(test::XWindowShot& shot) {
        const auto pixels = shot.pixels();
        if (pixels.empty()) {
            return false;
        }
        for (int y = 0; y < pixels.height; ++y) {
            for (int x = 0; x < pixels.width; ++x) {
                if (test::near_colour(pixels.at(x, y), 0xFFFFFF, 30)) {
                    return true;
                }
            }
        }
        return false;
    }

    test::Xvfb xvfb_{1280, 720};
};

TEST_F(ViewerIndicatorTest, ShowsTheCountAndComesBackWhereItWasDropped) {
    ViewerIndicator indicator(xvfb_.display());
    test::XWindowShot shot(xvfb_.display());

    indicator.show_viewer_count(2);
    ASSERT_TRUE(shot.wait_for_window("Зрителей: ", 60000));
    EXPECT_EQ(shot.title(), "Зрителей: 2");
    EXPECT_EQ(shot.size(), (std::pair<uint16_t, uint16_t>{162, 34}));
    EXPECT_EQ(shot.to_root(0, 0), (std::pair<int32_t, int32_t>{1102, 16}));
    ASSERT_TRUE(pump_until(indicator, [&] { return has_white_text(shot); }));
    const auto pixels = shot.pixels();
    EXPECT_TRUE(test::near_colour(pixels.at(1, 1), 0x15202B, 4));
    EXPECT_FALSE(shot.focused());

    indicator.show_viewer_count(5);
    EXPECT_EQ(shot.title(), "Зрителей: 5");

    // Gone at 0, back at the same corner.
    indicator.show_viewer_count(0);
    ASSERT_TRUE(pump_until(indicator, [&] { return !shot.find_window("Зрителей: "); }));
    indicator.show_viewer_count(1);
    ASSERT_TRUE(shot.wait_for_window("Зрителей: ", 60000));
    EXPECT_EQ(shot.title(), "Зрителей: 1");
    EXPECT_EQ(shot.to_root(0, 0), (std::pair<int32_t, int32_t>{1102, 16}));

    // Dragged with the mouse to another place, which it keeps when it comes back.
    auto input = test::XUserInput::open(xvfb_.display());
    ASSERT_TRUE(input);
    input->move(1122, 26);
    input->button(1, true);
    input->sync();
    input->move(700, 300);
    input->move(400, 300);
    input->sync();
    input->button(1, false);
    input->sync();
    ASSERT_TRUE(pump_until(indicator, [&] { return indicator.remembered_position().has_value(); }));
    EXPECT_EQ(indicator.remembered_position(), (std::optional<Place>{Place{380, 290}}));
    EXPECT_EQ(shot.to_root(0, 0), (std::pair<int32_t, int32_t>{380, 290}));
    EXPECT_FALSE(shot.focused());

    indicator.show_viewer_count(0);
    ASSERT_TRUE(pump_until(indicator, [&] { return !shot.find_window("Зрителей: "); }));
    indicator.show_viewer_count(3);
    ASSERT_TRUE(shot.wait_for_window("Зрителей: ", 60000));
    EXPECT_EQ(shot.title(), "Зрителей: 3");
    EXPECT_EQ(shot.to_root(0, 0), (std::pair<int32_t, int32_t>{380, 290}));
}

TEST(ViewerIndicatorNoDisplay, NothingShownAndNoFailure) {
    ViewerIndicator indicator(":no-such-display");
    indicator.show_viewer_count(4);
    EXPECT_EQ(indicator.event_fd(), -1);
    indicator.handle_events();
    indicator.show_viewer_count(0);
}

}  // namespace
}  // namespace quorvane::os
