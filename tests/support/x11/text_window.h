// A still window full of text on an X display, as an editor or a mail reader shows it: a
// title bar and lines of antialiased DejaVu Sans, dark on white, down to the window's bottom
// edge; and the screen's pixels read back as the user sees them.
#pragma once

#include <cstdint>
#include <string>

#include "os/video_image.h"

namespace quorvane::test {

struct ScreenRect {
    int16_t x = 0;
    int16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};

// Fills the root window of `display` with a desktop colour and draws the window at `rect`.
// False when the display or the font cannot be had.
bool draw_text_window(const std::string& display, ScreenRect rect);

// The root window's pixels; an empty image when they cannot be read.
os::BgraImage read_screen(const std::string& display);

}  // namespace quorvane::test
