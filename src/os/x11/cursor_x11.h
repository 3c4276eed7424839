// Where the mouse pointer is on the X display of $DISPLAY, in desktop coordinates.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::os {

struct PointerPosition {
    int32_t x = 0;
    int32_t y = 0;
    // The pointer is on this screen (not on another screen of the display).
    bool on_screen = false;
};

// Nothing when the display cannot be reached; the connection is opened on first use and
// opened again after it broke. Safe from any thread.
std::optional<PointerPosition> query_pointer_position();

}  // namespace quorvane::os
