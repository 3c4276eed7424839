/*
 * Inspects and handles one top-level window over a connection of its own. find_window stores its
 * match in window_, which the other window calls then use, so a successful search has to come
 * first. Each query asks the server afresh and returns an empty, zero or false value when the
 * reply fails. Calls that change something end with an input focus query, whose reply shows that
 * the server has handled the request before it.
 */
#include "support/x11/x_window_shot.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "os/x11/x_connection.h"

namespace quorvane::test {
namespace {

template <class T>
using Reply = os::XcbReply<T>;

}  // namespace

XWindowShot::XWindowShot(const std::string& display)
    : c_(quorvane::os::open_x_connection(display.c_str(), nullptr).release()) {
    // Looked up once, since title_of needs it for each window that a search goes through.
    net_wm_name_ = atom("_NET_WM_NAME");
}

xcb_atom_t XWindowShot::atom(const char* name) {
    return os::x_atom(c_, name);
}

XWindowShot::~XWindowShot() {
    xcb_disconnect(c_);
}

std::string XWindowShot::title_of(xcb_window_t window) {
    // The UTF-8 title comes first, and WM_NAME is used when that one is missing or empty. The
    // length 4096 counts four-byte units, so a title is cut after 16384 bytes.
    for (xcb_atom_t property : {net_wm_name_, xcb_atom_t{XCB_ATOM_WM_NAME}}) {
        if (property == XCB_NONE) {
            continue;
        }
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
            nullptr));
        if (reply && xcb_get_property_value_length(reply.get()) > 0) {
            return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                               static_cast<size_t>(xcb_get_property_value_length(reply.get())));
        }
    }
    return {};
}

// Only direct children of the root are looked at, and the server lists them from the bottom of the
// stack up, so the lowest match wins. Without a match window_ keeps its earlier value.
bool XWindowShot::find_window(const std::string& prefix) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c_, xcb_query_tree(c_, screen->root), nullptr));
    if (!tree) {
        return false;
    }
    xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            c_, xcb_get_window_attributes(c_, children[i]), nullptr));
        // The map state is checked first, which saves reading the titles of windows that are not
        // showing.
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
            title_of(children[i]).starts_with(prefix)) {
            window_ = children[i];
            return true;
        }
    }
    return false;
}

// Looks at least once, even with a timeout of 0, then again every 50 ms. The deadline is checked
// only after a failed look, so the wait can run over by about one pause.
bool XWindowShot::wait_for_window(const std::string& prefix, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!find_window(prefix)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string XWindowShot::title() {
    return window_ == XCB_NONE ? std::string() : title_of(window_);
}

WindowPixels XWindowShot::pixels() {
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr));
    if (!geometry) {
        return {};
    }
    WindowPixels out;
    out.width = geometry->width;
    out.height = geometry->height;
    // The server refuses this for a window that is not viewable or lies partly off the screen, and
    // the result is then empty.
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, 0, 0, out.width, out.height, ~0u),
        nullptr));
    const size_t count = size_t{out.width} * out.height;
    // The loop below reads four bytes for each pixel, so an image with fewer, as from a 16-bit
    // screen, is turned down here.
    if (!image || size_t(xcb_get_image_data_length(image.get())) < count * 4) {
        return {};
    }
    const uint8_t* data = xcb_get_image_data(image.get());
    out.rgb.resize(count);
    for (size_t i = 0; i < count; ++i) {
        // The bytes come as blue, green, red and one unused: 10 20 FF 00 becomes 0xFF2010.
        out.rgb[i] =
            (uint32_t{data[i * 4 + 2]} << 16) | (uint32_t{data[i * 4 + 1]} << 8) | data[i * 4];
    }
    return out;
}

std::pair<uint16_t, uint16_t> XWindowShot::size() {
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr));
    return geometry ? std::pair{geometry->width, geometry->height}
                    : std::pair<uint16_t, uint16_t>{};
}

// The property is an array of 32-bit words: flags, four old position and size words, then the
// minimum and maximum sizes at 5 to 8. Hence at least nine words must be there. The flags are not
// consulted; the limits are returned as stored.
std::array<int32_t, 4> XWindowShot::size_limits() {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c_,
        xcb_get_property(c_, 0, window_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18),
        nullptr));
    if (!reply || xcb_get_property_value_length(reply.get()) < 9 * 4) {
        return {};
    }
    const auto* hints = static_cast<const int32_t*>(xcb_get_property_value(reply.get()));
    return {hints[5], hints[6], hints[7], hints[8]};
}

// The focus must be on this very window; focus on a child of it does not count.
bool XWindowShot::focused() {
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return focus && focus->focus == window_;
}

bool XWindowShot::wait_for_focus(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!focused()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// With the window's inside corner at (100, 50) on the root, (10, 20) becomes (110, 70). A failed
// request gives (0, 0), which is also a valid point.
std::pair<int32_t, int32_t> XWindowShot::to_root(int16_t x, int16_t y) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    Reply<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(
        c_, xcb_translate_coordinates(c_, window_, screen->root, x, y), nullptr));
    return reply ? std::pair<int32_t, int32_t>{reply->dst_x, reply->dst_y}
                 : std::pair<int32_t, int32_t>{0, 0};
}

void XWindowShot::request_close() {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window_;
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server sends the message to the client that created the window,
    // whatever events it selected.
    xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&message));
    // After this the server has passed the message on, but the client may not have acted on it
    // yet.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void XWindowShot::raise() {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// window_ keeps the old id, so later queries fail and return their empty values until another
// search succeeds.
void XWindowShot::destroy() {
    xcb_destroy_window(c_, window_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void XWindowShot::kill_client() {
    xcb_kill_client(c_, window_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// Channels are compared as signed ints so that a difference below zero does not wrap. With a
// tolerance of 40, 0xFF8000 matches 0xE09020, as the channels differ by 31, 16 and 32; a single
// channel off by 41 fails the whole.
bool near_colour(uint32_t rgb, uint32_t expected, int tolerance) {
    for (int shift : {16, 8, 0}) {
        int got = static_cast<int>((rgb >> shift) & 0xFF);
        int want = static_cast<int>((expected >> shift) & 0xFF);
        if (std::abs(got - want) > tolerance) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvane::test
