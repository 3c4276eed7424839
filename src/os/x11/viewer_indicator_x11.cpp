/*
 * Draws a small counter box on an X display and lets the user drag it. A count above 0 opens the
 * connection and the window if needed, renders the text into a pixel buffer in memory and sends it
 * to the window; a count of 0 destroys the window but keeps the connection for the next time. The
 * event loop repaints the box from the stored text and moves it with the pointer. The place stored
 * at the end of a drag outlives the window and decides both the monitor and the position of the
 * next one.
 */
#include "os/x11/viewer_indicator_x11.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "common/utf8.h"
#include "os/font_files.h"
#include "os/x11/x_connection.h"

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb_truetype.h>

namespace quorvane::os {
namespace {

constexpr uint32_t kBackground = 0x15202B;
// Gives 0xACACACAC: repeating the byte maps 255 to 0xFFFFFFFF, which is fully opaque.
constexpr uint32_t kOpacity = 172u * 0x01010101u;  // 172 of 255 on the 32-bit scale
constexpr float kTextPixels = 14.0f;
// In the X cursor font each shape is followed by its mask, hence the + 1 where the cursor is made.
constexpr uint16_t kFleurGlyph = 52;

struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// Zero inside the rectangle. Right and bottom are exclusive, so with right = 1920 the point x =
// 1920 is 1 away. 64 bits, because the square of a distance such as 50000 does not fit in 32.
int64_t distance_squared(const Rect& r, int32_t x, int32_t y) {
    const int64_t dx = x < r.left ? r.left - x : (x >= r.right ? x - r.right + 1 : 0);
    const int64_t dy = y < r.top ? r.top - y : (y >= r.bottom ? y - r.bottom + 1 : 0);
    return dx * dx + dy * dy;
}

// The font, read once per process; empty when it cannot be had (the box then shows no text).
const std::vector<unsigned char>& font_file() {
    static std::vector<unsigned char> bytes;
    static std::once_flag once;
    // A failed read is remembered like a good one and not tried again. The bytes must not change
    // afterwards, since stb_truetype keeps pointers into them instead of copying.
    std::call_once(once, [] {
        std::ifstream in(kSansFontPath, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    return bytes;
}

// White text centred on the box's colour, as 32-bit 0x00RRGGBB pixels.
std::vector<uint32_t> render_text(const std::string& text) {
    std::vector<uint32_t> pixels(size_t(kIndicatorWidth) * kIndicatorHeight, kBackground);
    const auto& file = font_file();
    stbtt_fontinfo font{};
    if (file.empty() ||
        stbtt_InitFont(&font, file.data(), stbtt_GetFontOffsetForIndex(file.data(), 0)) == 0) {
        return pixels;
    }
    const float scale = stbtt_ScaleForPixelHeight(&font, kTextPixels);
    std::vector<char32_t> characters;
    // Advances by the length the decoder reports, so it relies on that being at least 1 for every
    // input; what does not decode is drawn as U+FFFD.
    for (std::string_view rest = text; !rest.empty();) {
        size_t length = 0;
        characters.push_back(decode_utf8_char(rest, length).value_or(U'\uFFFD'));
        rest.remove_prefix(length);
    }
    float width = 0;
    for (size_t i = 0; i < characters.size(); ++i) {
        int advance = 0;
        int bearing = 0;
        stbtt_GetCodepointHMetrics(&font, int(characters[i]), &advance, &bearing);
        width += float(advance) * scale;
        if (i + 1 < characters.size()) {
            width += float(stbtt_GetCodepointKernAdvance(&font, int(characters[i]),
                                                         int(characters[i + 1]))) *
                     scale;
        }
    }
    int ascent = 0;
    int descent = 0;
    int gap = 0;
    stbtt_GetFontVMetrics(&font, &ascent, &descent, &gap);
    const float line = float(ascent - descent) * scale;
    // The font's descent is negative, so ascent - descent is the full line, scaled to 14 pixels.
    // That leaves (34 - 14) / 2 = 10 above it; with a scaled ascent of 11 the baseline falls on
    // row 21.
    const int baseline = int((float(kIndicatorHeight) - line) / 2 + float(ascent) * scale);
    // A text 100 pixels wide starts at (162 - 100) / 2 = 31. One wider than the box starts below 0
    // and loses both ends to the bounds check. The pen stays a float so that rounding does not add
    // up from glyph to glyph.
    float pen = (float(kIndicatorWidth) - width) / 2;
    std::vector<unsigned char> glyph;
    for (size_t i = 0; i < characters.size(); ++i) {
        const int code = int(characters[i]);
        int x0 = 0;
        int y0 = 0;
        int x1 = 0;
        int y1 = 0;
        stbtt_GetCodepointBitmapBox(&font, code, scale, scale, &x0, &y0, &x1, &y1);
        const int w = x1 - x0;
        const int h = y1 - y0;
        // A space has an empty bitmap box: nothing to draw, but the pen still moves on below.
        if (w > 0 && h > 0) {
            glyph.assign(size_t(w) * size_t(h), 0);
            stbtt_MakeCodepointBitmap(&font, glyph.data(), w, h, w, scale, scale, code);
            for (int gy = 0; gy < h; ++gy) {
                for (int gx = 0; gx < w; ++gx) {
                    const int px = int(pen) + x0 + gx;
                    // Bitmap rows count downwards from the baseline, so y0 is negative for the
                    // part of a glyph above it.
                    const int py = baseline + y0 + gy;
                    if (px < 0 || py < 0 || px >= kIndicatorWidth || py >= kIndicatorHeight) {
                        continue;
                    }
                    const uint32_t a = glyph[size_t(gy) * size_t(w) + size_t(gx)];
                    uint32_t& out = pixels[size_t(py) * kIndicatorWidth + size_t(px)];
                    uint32_t blended = 0;
                    for (int shift : {16, 8, 0}) {
                        const uint32_t under = (out >> shift) & 0xFF;
                        // Mixes white over what is already there, weighted by the glyph's
                        // coverage: red 0x15 (21) at a = 128 gives (21 * 127 + 255 * 128) / 255 =
                        // 138. Coverage 0 leaves the pixel as it was, 255 makes it white.
                        blended |= ((under * (255 - a) + 255 * a) / 255) << shift;
                    }
                    out = blended;
                }
            }
        }
        int advance = 0;
        int bearing = 0;
        stbtt_GetCodepointHMetrics(&font, code, &advance, &bearing);
        pen += float(advance) * scale;
        if (i + 1 < characters.size()) {
            pen +=
                float(stbtt_GetCodepointKernAdvance(&font, code, int(characters[i + 1]))) * scale;
        }
    }
    return pixels;
}

}  // namespace

// The X ids belong to the current connection and mean nothing on another. `window` being XCB_NONE
// is what says that no box is shown; `x` and `y` follow the box during a drag, while `remembered`
// is set only when the button is released.
struct ViewerIndicator::State {
    std::string display;
    XcbConnectionPtr connection;
    xcb_screen_t* screen = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_gcontext_t gc = XCB_NONE;
    xcb_cursor_t cursor = XCB_NONE;
    uint64_t last_count = 0;
    std::string text;
    int32_t x = 0;
    int32_t y = 0;
    std::optional<std::pair<int32_t, int32_t>> remembered;
    // While the owner drags: where the pointer and the box started.
    bool dragging = false;
    int32_t drag_root_x = 0;
    int32_t drag_root_y = 0;
    int32_t drag_x = 0;
    int32_t drag_y = 0;

    xcb_connection_t* c() const { return connection.get(); }

    xcb_atom_t atom(const char* name) { return x_atom(c(), name); }

    bool connect() {
        if (connection && xcb_connection_has_error(c()) == 0) {
            return true;
        }
        // The server frees a client's resources when its connection goes, so the old ids are
        // forgotten, not freed, before a new connection is opened.
        window = XCB_NONE;
        gc = XCB_NONE;
        cursor = XCB_NONE;
        int number = 0;
        auto opened = connect_x_display(display, &number);
        if (!opened) {
            connection.reset();
            return false;
        }
        connection = std::move(*opened);
        screen = x_screen(c(), number);
        if (screen == nullptr) {
            connection.reset();
            return false;
        }
        return true;
    }

    // Never empty, which `work_area` relies on: without a usable RandR answer the whole screen
    // counts as one monitor. The primary monitor goes first, so front() is the default choice.
    std::vector<Rect> monitors() {
        std::vector<Rect> out;
        XcbReply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
            c(), xcb_randr_get_monitors(c(), screen->root, 1), nullptr));
        if (reply) {
            auto it = xcb_randr_get_monitors_monitors_iterator(reply.get());
            for (; it.rem > 0; xcb_randr_monitor_info_next(&it)) {
                const auto* m = it.data;
                const Rect r{m->x, m->y, m->x + m->width, m->y + m->height};
                if (m->primary != 0) {
                    out.insert(out.begin(), r);
                } else {
                    out.push_back(r);
                }
            }
        }
        if (out.empty()) {
            out.push_back(Rect{0, 0, screen->width_in_pixels, screen->height_in_pixels});
        }
        return out;
    }

    // The centre of the window that has the desktop's attention, if the window manager says.
    std::optional<std::pair<int32_t, int32_t>> active_window_centre() {
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c(),
            xcb_get_property(c(), 0, screen->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0,
                             1),
            nullptr));
        if (!reply || xcb_get_property_value_length(reply.get()) < 4) {
            return std::nullopt;
        }
        const xcb_window_t active =
            *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
        XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c(), xcb_get_geometry(c(), active), nullptr));
        // A window's own geometry is relative to its parent, often a frame of the window manager,
        // so its origin is translated to root coordinates. If the property names no window, or one
        // that has gone, these requests fail and there is no centre.
        XcbReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
            c(), xcb_translate_coordinates(c(), active, screen->root, 0, 0), nullptr));
        if (!geometry || !origin) {
            return std::nullopt;
        }
        return std::pair{origin->dst_x + geometry->width / 2, origin->dst_y + geometry->height / 2};
    }

    // The monitor nearest to the dropped place, else the active window's, else the primary
    // one; trimmed to the desktop's work area when the window manager publishes one.
    Rect work_area() {
        const auto all = monitors();
        Rect chosen = all.front();
        const auto point = remembered ? remembered : active_window_centre();
        if (point) {
            // Of equally near monitors the first wins, so a tie that includes the primary one goes
            // to it.
            chosen = *std::min_element(all.begin(), all.end(), [&](const Rect& a, const Rect& b) {
                return distance_squared(a, point->first, point->second) <
                       distance_squared(b, point->first, point->second);
            });
        }
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c(),
            xcb_get_property(c(), 0, screen->root, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 0, 4),
            nullptr));
        if (reply && xcb_get_property_value_length(reply.get()) >= 16) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
            // The property holds x, y, width and height, turned into edges here. For a monitor 0,0
            // to 1920,1080 and values 0, 32, 3840, 1048 the overlap is 0,32 to 1920,1080: the
            // monitor without a panel at the top.
            const Rect area{int32_t(v[0]), int32_t(v[1]), int32_t(v[0] + v[2]),
                            int32_t(v[1] + v[3])};
            const Rect both{std::max(chosen.left, area.left), std::max(chosen.top, area.top),
                            std::min(chosen.right, area.right),
                            std::min(chosen.bottom, area.bottom)};
            // Where the two do not overlap, the whole monitor is kept.
            if (both.left < both.right && both.top < both.bottom) {
                chosen = both;
            }
        }
        return chosen;
    }

    void set_text_property(const char* name, const std::string& value) {
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, window, atom(name), atom("UTF8_STRING"), 8,
                            uint32_t(value.size()), value.data());
    }

    void create() {
        const Rect area = work_area();
        std::tie(x, y) = place_indicator(remembered, area.left, area.top, area.right, area.bottom);
        // Made once per connection: `destroy` leaves the cursor alone, and it stays valid after
        // its font is closed.
        if (cursor == XCB_NONE) {
            const xcb_font_t font = xcb_generate_id(c());
            xcb_open_font(c(), font, 6, "cursor");
            cursor = xcb_generate_id(c());
            xcb_create_glyph_cursor(c(), cursor, font, font, kFleurGlyph, kFleurGlyph + 1, 0, 0, 0,
                                    0xFFFF, 0xFFFF, 0xFFFF);
            xcb_close_font(c(), font);
        }
        window = xcb_generate_id(c());
        // The values must stand in the order of their mask bits: background, override-redirect,
        // event mask, cursor.
        const uint32_t values[] = {kBackground, 1,
                                   XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                       XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_BUTTON_MOTION,
                                   cursor};
        xcb_create_window(
            c(), XCB_COPY_FROM_PARENT, window, screen->root, int16_t(x), int16_t(y),
            kIndicatorWidth, kIndicatorHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
            screen->root_visual,
            XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK | XCB_CW_CURSOR,
            values);
        static constexpr char kClass[] = "quorvane\0QuorvaneViewerIndicator";
        // WM_CLASS is two strings that each end in NUL; sizeof counts the literal's closing NUL as
        // well.
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                            8, sizeof kClass, kClass);
        // Never given the keyboard: the input hint of WM_HINTS is off.
        const uint32_t hints[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS,
                            XCB_ATOM_WM_HINTS, 32, 9, hints);
        const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"),
                            XCB_ATOM_ATOM, 32, 1, &type);
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_OPACITY"),
                            XCB_ATOM_CARDINAL, 32, 1, &kOpacity);
        gc = xcb_generate_id(c());
        xcb_create_gc(c(), gc, window, 0, nullptr);
        // Mapped last, so that whoever reacts to the box appearing finds its properties already
        // set.
        xcb_map_window(c(), window);
        last_count = 0;
    }

    // Keeps the connection, the cursor and `remembered`, so the next `create` is cheap and returns
    // to the dropped place. A drag cut off here is not remembered. The flush matters because the
    // caller may send nothing more for a long time.
    void destroy() {
        if (window != XCB_NONE && connection) {
            xcb_free_gc(c(), gc);
            xcb_destroy_window(c(), window);
            xcb_flush(c());
        }
        window = XCB_NONE;
        gc = XCB_NONE;
        dragging = false;
        last_count = 0;
    }

    void paint() {
        // An Expose can still be queued when the box has already been destroyed.
        if (window == XCB_NONE) {
            return;
        }
        // Only the common 24- and 32-bit true-colour screens get the text; others keep the
        // plain box.
        if (screen->root_depth != 24 && screen->root_depth != 32) {
            return;
        }
        const auto pixels = render_text(text);
        xcb_put_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, kIndicatorWidth, kIndicatorHeight,
                      0, 0, 0, screen->root_depth, uint32_t(pixels.size() * sizeof(uint32_t)),
                      reinterpret_cast<const uint8_t*>(pixels.data()));
    }
};

std::pair<int32_t, int32_t> place_indicator(std::optional<std::pair<int32_t, int32_t>> wanted,
                                            int32_t left, int32_t top, int32_t right,
                                            int32_t bottom) {
    // An area smaller than the box would put the upper bound below the lower one, which std::clamp
    // does not allow; the box then sits at the left or top edge. In 0,0 to 1920,1080 the bounds
    // are 1758 and 1046: the default place is (1742, 16), and a wanted (1800, -5) becomes (1758,
    // 0).
    const int32_t max_x = std::max(right - kIndicatorWidth, left);
    const int32_t max_y = std::max(bottom - kIndicatorHeight, top);
    const auto [x, y] =
        wanted ? *wanted : std::pair{max_x - kIndicatorMargin, top + kIndicatorMargin};
    return {std::clamp(x, left, max_x), std::clamp(y, top, max_y)};
}

ViewerIndicator::ViewerIndicator(std::string display) : state_(std::make_unique<State>()) {
    state_->display = std::move(display);
}

ViewerIndicator::~ViewerIndicator() {
    state_->destroy();
}

void ViewerIndicator::show_viewer_count(uint64_t count) {
    State& s = *state_;
    if (count == 0) {
        s.destroy();
        return;
    }
    // Also taken when the server went away under a shown box. If connecting fails, nothing else
    // has changed and the next call tries again.
    if (s.window == XCB_NONE || !s.connection || xcb_connection_has_error(s.c()) != 0) {
        if (!s.connect()) {
            return;
        }
        s.create();
    }
    // `create` sets the last count to 0 and the count here is above 0, so a new box always gets
    // its text.
    if (count != s.last_count) {
        s.last_count = count;
        s.text = "Зрителей: " + std::to_string(count);
        s.set_text_property("_NET_WM_NAME", s.text);
        s.paint();
    }
    // Stay above windows opened since.
    if (!s.dragging) {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(s.c(), s.window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    xcb_flush(s.c());
}

// Stays valid while the count is 0, as the connection is kept. A reconnect can change it, so ask
// again after showing a count.
int ViewerIndicator::event_fd() const {
    return state_->connection && xcb_connection_has_error(state_->c()) == 0
               ? xcb_get_file_descriptor(state_->c())
               : -1;
}

void ViewerIndicator::handle_events() {
    State& s = *state_;
    if (!s.connection) {
        return;
    }
    // Drains the whole queue: xcb reads several events from the socket at once, and the descriptor
    // does not become readable again for those already read.
    while (xcb_generic_event_t* event = xcb_poll_for_event(s.c())) {
        XcbReply<xcb_generic_event_t> owned(event);
        // The top bit only marks events sent by another client; masked off, they are handled like
        // the server's own.
        switch (event->response_type & 0x7F) {
            case XCB_EXPOSE:
                // `count` tells how many Expose events still follow. A paint redraws the whole
                // box, so one after the last is enough.
                if (reinterpret_cast<xcb_expose_event_t*>(event)->count == 0) {
                    s.paint();
                }
                break;
            case XCB_BUTTON_PRESS: {
                const auto* press = reinterpret_cast<xcb_button_press_event_t*>(event);
                if (press->detail == 1 && press->event == s.window) {
                    s.dragging = true;
                    // Root coordinates, because the box moves under the pointer and
                    // window-relative ones would shift with it.
                    s.drag_root_x = press->root_x;
                    s.drag_root_y = press->root_y;
                    s.drag_x = s.x;
                    s.drag_y = s.y;
                }
                break;
            }
            case XCB_MOTION_NOTIFY: {
                const auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
                if (s.dragging && motion->event == s.window) {
                    // Measured from the start of the drag, not from the last event: pressed at
                    // 1800 with the box at 1742, a pointer at 1700 puts it at 1642. The place may
                    // lie off the screen; it is clamped only when a box is created.
                    s.x = s.drag_x + (motion->root_x - s.drag_root_x);
                    s.y = s.drag_y + (motion->root_y - s.drag_root_y);
                    const uint32_t place[] = {uint32_t(s.x), uint32_t(s.y)};
                    xcb_configure_window(s.c(), s.window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                                         place);
                }
                break;
            }
            case XCB_BUTTON_RELEASE: {
                const auto* release = reinterpret_cast<xcb_button_release_event_t*>(event);
                if (s.dragging && release->detail == 1) {
                    s.dragging = false;
                    // A plain click without motion also stores the current place, and from then on
                    // it outranks the active window in choosing the monitor.
                    s.remembered = std::pair{s.x, s.y};
                }
                break;
            }
            default:
                break;
        }
    }
    xcb_flush(s.c());
}

std::optional<std::pair<int32_t, int32_t>> ViewerIndicator::remembered_position() const {
    return state_->remembered;
}

}  // namespace quorvane::os
