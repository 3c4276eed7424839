// The program's icon, drawn in code: a blue rounded square, darker towards the bottom, with a
// white monitor on it. The program carries no picture files.
#include <algorithm>
#include <cmath>

#include "desktop/tray/tray.h"

namespace quorvane::tray {
namespace {

constexpr int kSize = 32;
constexpr int kCornerRadius = 7;

// Clamping finds the nearest point of the inner square 7 to 24, and the pixel is inside when it
// lies within 7 of that point. Corner (0, 0) is 7 off both ways, 98 > 49, so it is out; (2, 3)
// gives 25 + 16 = 41 and is in.
bool inside_rounded_square(int x, int y) {
    const int dx = x - std::clamp(x, kCornerRadius, kSize - 1 - kCornerRadius);
    const int dy = y - std::clamp(y, kCornerRadius, kSize - 1 - kCornerRadius);
    return dx * dx + dy * dy <= kCornerRadius * kCornerRadius;
}

// The clamp comes before the cast because converting a double too large or too small for a byte is
// undefined.
std::uint8_t channel(double top, double change, double t) {
    // std::round rounds halves away from zero.
    return static_cast<std::uint8_t>(std::clamp(std::round(top + change * t), 0.0, 255.0));
}

bool on_monitor(int x, int y) {
    const bool frame_column = x == 7 || x == 8 || x == 23 || x == 24;
    const bool frame_row = y == 8 || y == 9 || y == 20 || y == 21;
    const bool in_frame_box = x >= 7 && x <= 24 && y >= 8 && y <= 21;
    const bool frame = in_frame_box && (frame_column || frame_row);
    const bool neck = (x == 15 || x == 16) && (y == 22 || y == 23);
    const bool base = x >= 11 && x <= 20 && y == 24;
    return frame || neck || base;
}

}  // namespace

std::array<std::uint8_t, 4096> draw_tray_icon() {
    // 4096 is kSize × kSize × 4, so a new size needs a new array type, gradient divisor and
    // monitor coordinates.
    std::array<std::uint8_t, 4096> pixels{};
    for (int y = 0; y < kSize; ++y) {
        // Runs from 0 in the top row to exactly 1 in the last, whose blue is (29, 78, 216).
        const double t = y / 31.0;
        for (int x = 0; x < kSize; ++x) {
            std::uint8_t* pixel = &pixels[static_cast<size_t>((y * kSize + x) * 4)];
            if (!inside_rounded_square(x, y)) {
                continue;  // stays (0, 0, 0, 0)
            }
            if (on_monitor(x, y)) {
                pixel[0] = pixel[1] = pixel[2] = pixel[3] = 255;
                continue;
            }
            pixel[0] = channel(74, -45, t);
            pixel[1] = channel(140, -62, t);
            pixel[2] = channel(247, -31, t);
            pixel[3] = 255;
        }
    }
    return pixels;
}

}  // namespace quorvane::tray
