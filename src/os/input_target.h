// The rectangle that viewer pointer positions are spread over, and the mapping from a
// position 0..65535 to a screen pixel inside it.
#pragma once

#include <cstdint>

#include "os/display_server.h"

namespace quorvane::os {

// The monitor input is aimed at, in desktop pixels; right and bottom are exclusive.
using TargetRect = DisplayRect;

struct ScreenPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// 0 lands on the rectangle's left (top) edge and 65535 on its last pixel column (row); a
// rectangle narrower than 3 pixels spreads the range over one pixel. Halves round away from
// zero and the result saturates to 32 bits.
ScreenPoint map_pointer_to_target(const TargetRect& target, uint16_t x, uint16_t y);

}  // namespace quorvane::os
