/*
 * Scales each axis on its own in double precision and rounds only at the end.
 */
#include "os/input_target.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane::os {
namespace {

int32_t saturate_round(double value) {
    // Clamping lets NaN through, and converting it to an integer is undefined.
    if (std::isnan(value)) {
        return 0;
    }
    double rounded = std::round(value);  // halves away from zero
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::clamp(rounded, kMin, kMax));
}

double spread(int32_t low, int32_t high_exclusive, uint16_t position) {
    // Subtracting as doubles keeps extreme edges from overflowing. For edges 0 and 1920 the span
    // is 1919, so 65535 gives pixel 1919.
    double span = std::max(static_cast<double>(high_exclusive) - low - 1.0, 1.0);
    return low + position / 65535.0 * span;
}

}  // namespace

ScreenPoint map_pointer_to_target(const TargetRect& target, uint16_t x, uint16_t y) {
    return {saturate_round(spread(target.left, target.right, x)),
            saturate_round(spread(target.top, target.bottom, y))};
}

}  // namespace quorvane::os
