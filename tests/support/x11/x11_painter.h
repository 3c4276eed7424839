// Draws on the root window of an X display, as another program would.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "os/x11/x_connection.h"

namespace quorvane::test {

class X11Painter {
  public:
    explicit X11Painter(const std::string& display) {
        connection_ = quorvane::os::open_x_connection(display.c_str(), nullptr).release();
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
    }
    ~X11Painter() { xcb_disconnect(connection_); }
    X11Painter(const X11Painter&) = delete;
    X11Painter& operator=(const X11Painter&) = delete;

    // Fills a rectangle with 0xRRGGBB and waits until the server did it.
    void fill(int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t rgb) {
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
        xcb_rectangle_t rect{x, y, width, height};
        xcb_poly_fill_rectangle(connection_, screen_->root, gc_, 1, &rect);
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

  private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_gcontext_t gc_ = 0;
};

}  // namespace quorvane::test
