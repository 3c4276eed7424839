// A window full of text on an X display, as an editor or a mail reader shows it: a title bar
// and lines of antialiased DejaVu Sans, dark on white, down to the window's bottom edge; what
// changes on such a screen (a scroll, a page jump, a blinking caret, a clock); and the screen's
// pixels read back as the user sees them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/video_image.h"
#include "os/x11/x_connection.h"

namespace quorvane::test {

struct ScreenRect {
    int16_t x = 0;
    int16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};

// The window of text on the screen, drawn by another X client. Its page is endless: line n
// always holds the same words.
class TextWindow {
  public:
    // Fills the root window of `display` with a desktop colour and draws the window at `rect`
    // from the page's first line.
    TextWindow(const std::string& display, ScreenRect rect);
    ~TextWindow();
    TextWindow(const TextWindow&) = delete;
    TextWindow& operator=(const TextWindow&) = delete;

    // False when the display or the font cannot be had, or a drawing failed.
    bool ok() const;
    // Shows the page from line `first` on (a scroll, or a page jump), all at once.
    bool show_from(uint32_t first);
    // Clears `box` (in window coordinates, on the paper) and writes `text` in it, as a field
    // the program redraws (a clock).
    bool write(ScreenRect box, const std::string& text);
    // Fills `box` (in window coordinates) with 0xRRGGBB, as a caret is drawn.
    bool fill(ScreenRect box, uint32_t rgb);

    // The rows of one line of text.
    static constexpr int kLineHeight = 19;

  private:
    struct Font;
    void put(ScreenRect box, const std::vector<uint32_t>& pixels);
    bool synced();

    ScreenRect rect_;
    std::unique_ptr<Font> font_;
    os::XcbConnectionPtr connection_;
    uint32_t root_ = 0;
    uint32_t gc_ = 0;
    uint8_t depth_ = 0;
};

// A TextWindow drawn once and left: false when it could not be drawn.
bool draw_text_window(const std::string& display, ScreenRect rect);

// The root window's pixels; an empty image when they cannot be read.
os::BgraImage read_screen(const std::string& display);

}  // namespace quorvane::test
