/*
 * Checks where a card's menu is placed, calling card_menu_place with fixed button, menu and window
 * sizes while the button's position varies.
 */
#include <gtest/gtest.h>

#include "desktop/ui/computer_card.h"

namespace quorvane::ui {
namespace {

// A menu 175 × 150 opened from a button 32 × 34 in a window of 1100 × 660.
TEST(CardMenuPlace, OpensBelowTheButtonAndInwardsAtTheWindowsEdges) {
    struct Case {
        const char* where;
        ImVec2 button_min;
        ImVec2 expected_anchor;
        ImVec2 expected_pivot;
    };
    // Each axis flips on its own, and only on overflow: 925 + 175 = 1100 still fits, while 1029 +
    // 175 = 1204 moves the anchor to the button's right edge, 1061, with pivot x 1. Downwards 510
    // + 150 = 660 fits, but 517 + 150 = 667 anchors at the button's top, 483.
    const Case cases[] = {
        {"room below and right", {635, 300}, {635, 334}, {0, 0}},
        {"right edge", {1029, 300}, {1061, 334}, {1, 0}},
        {"just fits on the right", {925, 300}, {925, 334}, {0, 0}},
        {"bottom edge", {635, 483}, {635, 483}, {0, 1}},
        {"just fits below", {635, 476}, {635, 510}, {0, 0}},
        {"bottom right corner", {1029, 483}, {1061, 483}, {1, 1}},
    };
    for (const Case& c : cases) {
        const MenuPlace place = card_menu_place(
            c.button_min, {c.button_min.x + 32, c.button_min.y + 34}, {175, 150}, {1100, 660});
        EXPECT_EQ(place.anchor.x, c.expected_anchor.x) << c.where;
        EXPECT_EQ(place.anchor.y, c.expected_anchor.y) << c.where;
        EXPECT_EQ(place.pivot.x, c.expected_pivot.x) << c.where;
        EXPECT_EQ(place.pivot.y, c.expected_pivot.y) << c.where;
    }
}

}  // namespace
}  // namespace quorvane::ui
