/*
 * Draws moving coloured rectangles on the root window from a thread of its own, one picture per
 * period, until the destructor stops it. The constructor waits while that thread tries the
 * display; only if this works does run() open a second connection and draw. pictures_ counts the
 * finished pictures.
 */
#include "support/x11/screen_animator.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <future>

#include "os/x11/x_connection.h"

namespace quorvane::test {
namespace {

// A colour of the hue wheel at `step` (0..1535), fully saturated.
uint32_t hue(uint32_t step) {
    // Six sectors of 256 steps, in which one channel rises or falls while the others stand still.
    // Step 300 is in sector 1 with rise 44 and fall 211, which gives 0xD3FF00.
    step %= 1536;
    const uint32_t rise = step % 256;
    const uint32_t fall = 255 - rise;
    switch (step / 256) {
        case 0:
            return 0xFF0000u | (rise << 8);
        case 1:
            return (fall << 16) | 0x00FF00u;
        case 2:
            return 0x00FF00u | rise;
        case 3:
            return (fall << 8) | 0x0000FFu;
        case 4:
            return (rise << 16) | 0x0000FFu;
        default:
            return 0xFF0000u | fall;
    }
}

}  // namespace

ScreenAnimator::ScreenAnimator(const std::string& display, std::chrono::microseconds period) {
    std::promise<bool> opened;
    auto opened_future = opened.get_future();
    // A promise can only be moved, and set_value changes it, hence the move into a mutable lambda.
    // If the display fails, the thread ends at once but can still be joined.
    thread_ = std::thread([this, display, period, opened = std::move(opened)]() mutable {
        xcb_connection_t* probe =
            quorvane::os::open_x_connection(display.c_str(), nullptr).release();
        const bool fine = xcb_connection_has_error(probe) == 0;
        xcb_disconnect(probe);
        opened.set_value(fine);
        if (fine) {
            run(display, period);
        }
    });
    ok_ = opened_future.get();
}

ScreenAnimator::~ScreenAnimator() {
    // The flag is read once per picture, so the join can take about one period.
    stop_ = true;
    thread_.join();
}

void ScreenAnimator::run(std::string display, std::chrono::microseconds period) {
    xcb_connection_t* c = quorvane::os::open_x_connection(display.c_str(), nullptr).release();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    const int width = screen->width_in_pixels;
    const int height = screen->height_in_pixels;

    constexpr int kRectangles = 6;
    auto next = std::chrono::steady_clock::now();
    for (uint32_t frame = 0; !stop_.load(); ++frame) {
        // The mask keeps the low six bits of each channel, so none exceeds 0x3F; it does not
        // scale, and 0x40 becomes 0.
        uint32_t background = hue(frame * 2) & 0x3F3F3Fu;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &background);
        xcb_rectangle_t all{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
        xcb_poly_fill_rectangle(c, screen->root, gc, 1, &all);
        for (int i = 0; i < kRectangles; ++i) {
            const int box_w = width / 5;
            const int box_h = height / 4;
            const int span_x = width - box_w;
            const int span_y = height - box_h;
            // Each rectangle bounces along its own path at its own speed.
            const int step = static_cast<int>(frame) * (7 + 3 * i);
            // The position runs over twice the free span and its second half is mirrored, which
            // makes the bounce and keeps the box on the screen. On a width of 1920 the box is 384
            // wide and the span 1536: a raw 2000 becomes 3072 - 2000 = 1072.
            int x = (step + i * 211) % (2 * span_x);
            int y = (step * (i + 2) / 3 + i * 97) % (2 * span_y);
            x = x < span_x ? x : 2 * span_x - x;
            y = y < span_y ? y : 2 * span_y - y;
            // Offsets of 256 put the six boxes one sector apart on the colour wheel.
            uint32_t colour = hue(frame * 8 + static_cast<uint32_t>(i) * 256);
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            xcb_rectangle_t box{static_cast<int16_t>(x), static_cast<int16_t>(y),
                                static_cast<uint16_t>(box_w), static_cast<uint16_t>(box_h)};
            xcb_poly_fill_rectangle(c, screen->root, gc, 1, &box);
        }
        // A round trip, so that drawing never runs ahead of the server.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        pictures_.fetch_add(1);
        // Counted from the planned time, not from now, so drawing time does not lengthen the
        // period: with 10 ms and 3 ms of drawing, the sleep is 7 ms.
        next += period;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) {
            next = now;  // late pictures are skipped, not made up
        }
        std::this_thread::sleep_until(next);
    }
    xcb_free_gc(c, gc);
    xcb_disconnect(c);
}

}  // namespace quorvane::test
