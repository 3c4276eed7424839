// Looks at the top-level windows of an X display as a user sees them: finds one by its title,
// reads its title and its pixels, and turns its points into screen points.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::test {

// A window's pixels as 0xRRGGBB, row by row.
struct WindowPixels {
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<uint32_t> rgb;

    bool empty() const { return rgb.empty(); }
    uint32_t at(int x, int y) const { return rgb[size_t(y) * width + size_t(x)]; }
};

class XWindowShot {
  public:
    explicit XWindowShot(const std::string& display);
    ~XWindowShot();
    XWindowShot(const XWindowShot&) = delete;
    XWindowShot& operator=(const XWindowShot&) = delete;

    // Picks the first mapped top-level window whose title starts with `prefix` (any window
    // for an empty one).
    bool find_window(const std::string& prefix = {});
    // Looks for such a window until `timeout_ms` passes.
    bool wait_for_window(const std::string& prefix, int timeout_ms);
    xcb_window_t window() const { return window_; }

    std::string title();
    WindowPixels pixels();
    // The window's size, and the size limits it asks of a window manager
    // (min width, min height, max width, max height).
    std::pair<uint16_t, uint16_t> size();
    std::array<int32_t, 4> size_limits();
    // Whether the window has the keyboard focus.
    bool focused();
    // Waits until the window has the input focus (given a little after it is mapped).
    bool wait_for_focus(int timeout_ms);
    // A window point on the root window.
    std::pair<int32_t, int32_t> to_root(int16_t x, int16_t y);
    // Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
    void request_close();
    // Puts the window above its siblings, as a click on it does under a window manager.
    void raise();
    // Destroys the window under its owner, as any client of the display may.
    void destroy();
    // Ends the connection of the client that made the window (XKillClient, as xkill does); the
    // server destroys its windows with it.
    void kill_client();

  private:
    std::string title_of(xcb_window_t window);
    xcb_atom_t atom(const char* name);

    xcb_connection_t* c_;
    xcb_window_t window_ = XCB_NONE;
    xcb_atom_t net_wm_name_ = XCB_NONE;
};

// Whether each channel of `rgb` is within `tolerance` of `expected`'s.
bool near_colour(uint32_t rgb, uint32_t expected, int tolerance = 40);

}  // namespace quorvane::test
