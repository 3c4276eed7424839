#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "desktop/tray/tray.h"

namespace quorvane::tray {
namespace {

std::array<std::uint8_t, 4> pixel(const std::array<std::uint8_t, 4096>& icon, int x, int y) {
    const size_t at = static_cast<size_t>((y * 32 + x) * 4);
    return {icon[at], icon[at + 1], icon[at + 2], icon[at + 3]};
}

using Rgba = std::array<std::uint8_t, 4>;

TEST(TrayIcon, CornersAreTransparentAndTheRoundingFollowsTheRadius) {
    const auto icon = draw_tray_icon();
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {2, 2}, {29, 29}}) {
        EXPECT_EQ(pixel(icon, x, y), (Rgba{0, 0, 0, 0})) << x << "," << y;
    }
    // (2, 3) lies at distance² 5² + 4² = 41 from the corner centre (7, 7): inside;
    // (1, 3) at 6² + 4² = 52: outside.
    EXPECT_EQ(pixel(icon, 2, 3)[3], 255);
    EXPECT_EQ(pixel(icon, 1, 3)[3], 0);
    // The straight edges reach the border.
    EXPECT_EQ(pixel(icon, 0, 15)[3], 255);
    EXPECT_EQ(pixel(icon, 15, 31)[3], 255);
}

TEST(TrayIcon, RowsRunFromLightToDarkBlue) {
    const auto icon = draw_tray_icon();
    EXPECT_EQ(pixel(icon, 15, 0), (Rgba{74, 140, 247, 255}));
    EXPECT_EQ(pixel(icon, 15, 31), (Rgba{29, 78, 216, 255}));
    // Row 16: t = 16/31 gives 50.77, 108.0, 231.0 before rounding.
    EXPECT_EQ(pixel(icon, 3, 16), (Rgba{51, 108, 231, 255}));
    // Every background pixel of a row has the row's colour.
    EXPECT_EQ(pixel(icon, 3, 16), pixel(icon, 28, 16));
}

TEST(TrayIcon, WhiteMonitorWithNeckAndBase) {
    const auto icon = draw_tray_icon();
    const Rgba white{255, 255, 255, 255};
    for (auto [x, y] : {std::pair{7, 8},
                        {24, 21},
                        {8, 15},
                        {23, 15},
                        {15, 9},
                        {15, 20},
                        {15, 22},
                        {16, 23},
                        {11, 24},
                        {20, 24}}) {
        EXPECT_EQ(pixel(icon, x, y), white) << x << "," << y;
    }
    // The screen inside the frame, beside the neck and beyond the base stay blue.
    for (auto [x, y] : {std::pair{10, 10},
                        {22, 19},
                        {14, 22},
                        {17, 23},
                        {10, 24},
                        {21, 24},
                        {6, 8},
                        {25, 21},
                        {15, 25}}) {
        EXPECT_NE(pixel(icon, x, y), white) << x << "," << y;
        EXPECT_EQ(pixel(icon, x, y)[3], 255) << x << "," << y;
    }
}

}  // namespace
}  // namespace quorvane::tray
