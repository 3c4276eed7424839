/*
 * Asks the owner of the X clipboard for its text and waits for the answer. The constructor makes a
 * connection and a small window, which serves as the requestor and carries the property the owner
 * writes into. Each call of text sends one conversion request, polls for the notification and then
 * fetches the property.
 */
#include "support/x11/x_clipboard_reader.h"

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

XClipboardReader::XClipboardReader(const std::string& display)
    : c_(quorvane::os::open_x_connection(display.c_str(), nullptr).release()) {
    if (xcb_connection_has_error(c_) != 0) {
        // window_ stays XCB_NONE, by which text() knows that there is no usable connection.
        return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    // Never mapped: it exists only to be named as requestor and to hold the property.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_flush(c_);
}

XClipboardReader::~XClipboardReader() {
    xcb_disconnect(c_);
}

xcb_atom_t XClipboardReader::atom(const char* name) {
    return os::x_atom(c_, name);
}

std::optional<std::string> XClipboardReader::text(std::chrono::milliseconds limit) {
    if (window_ == XCB_NONE) {
        return std::nullopt;
    }
    const xcb_atom_t clipboard = atom("CLIPBOARD");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    const xcb_atom_t property = atom("QUORVANE_TEST_PASTE");
    xcb_convert_selection(c_, window_, clipboard, utf8, property, XCB_CURRENT_TIME);
    xcb_flush(c_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        Reply<xcb_generic_event_t> event(xcb_poll_for_event(c_));
        // Polling does not block, so the short sleep keeps the loop from spinning while the
        // deadline is still checked.
        if (!event) {
            if (xcb_connection_has_error(c_) != 0) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The top bit marks events sent by another client, as an owner's notification is; it is
        // masked off before comparing.
        if ((event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) {
            continue;
        }
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
        // No property means that the conversion was refused or that nobody owns the selection.
        if (notify->property == XCB_NONE) {
            return std::nullopt;
        }
        // The 1 deletes the property once it is read, so nothing is left over for the next call.
        // The length counts 4-byte units, so up to 4 MiB are fetched.
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_, xcb_get_property(c_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
            nullptr));
        if (!reply) {
            return std::nullopt;
        }
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                           static_cast<size_t>(xcb_get_property_value_length(reply.get())));
    }
    return std::nullopt;
}

}  // namespace quorvane::test
