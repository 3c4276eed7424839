/*
 * Opens X connections under the process-wide lock and turns xcb's ways of failing into the
 * project's errors. Requests with replies report through x_request_error() directly, while void
 * requests go through check_x_request(), which waits for the server and then builds the same
 * error.
 */
#include "os/x11/x_connection.h"

#include <cstdlib>

#include "os/x_connection_lock.h"

namespace quorvane::os {

// xcb_connect() does not return null on failure but a connection in an error state, so callers
// must test it with xcb_connection_has_error().
XcbConnectionPtr open_x_connection(const char* display, int* screen_number) {
    auto lock = lock_x_connections();
    XcbConnectionPtr connection(xcb_connect(display, screen_number));
    keep_x_connections_closed_at_exit();
    return connection;
}

Result<XcbConnectionPtr> connect_x_display(const std::string& display, int* screen_number) {
    // A local number keeps the caller's variable untouched when connecting fails.
    int screen = 0;
    XcbConnectionPtr connection =
        open_x_connection(display.empty() ? nullptr : display.c_str(), &screen);
    if (xcb_connection_has_error(connection.get()) != 0) {
        // No display given means $DISPLAY: name the one that was tried, or say there was none.
        const char* variable = std::getenv("DISPLAY");
        // With `display` empty and DISPLAY set to ":1", the message names ":1"; with both empty,
        // it says the variable is not set.
        const std::string tried = display.empty() && variable != nullptr ? variable : display;
        if (tried.empty()) {
            return fail("нет соединения с дисплеем X: переменная DISPLAY не задана");
        }
        return failf("нет соединения с дисплеем X «{}»", tried);
    }
    if (screen_number != nullptr) {
        *screen_number = screen;
    }
    return connection;
}

xcb_screen_t* x_screen(xcb_connection_t* connection, int screen_number) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Number 1 of two screens takes one step; a number past the last runs the iterator out and
    // gives null.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    return it.rem > 0 ? it.data : nullptr;
}

xcb_atom_t x_atom(xcb_connection_t* connection, std::string_view name) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.data()),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_NONE};
}

Error x_request_error(xcb_connection_t* connection, const char* what,
                      const xcb_generic_error_t* error) {
    // Tested first, because a broken connection also leaves the error null.
    if (xcb_connection_has_error(connection) != 0) {
        return Error(fmt::format("{}: соединение с дисплеем X разорвано", what), ErrorKind::Closed);
    }
    if (error == nullptr) {
        return Error(fmt::format("{}: нет ответа дисплея X", what), ErrorKind::Io);
    }
    return Error(fmt::format("{}: ошибка X {}", what, error->error_code), ErrorKind::Io);
}

Status check_x_request(xcb_connection_t* connection, xcb_void_cookie_t cookie, const char* what) {
    XcbReply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
    // The check gives null for success and for a lost connection alike, so the connection is
    // tested too.
    if (error || xcb_connection_has_error(connection) != 0) {
        return fail(x_request_error(connection, what, error.get()));
    }
    return {};
}

}  // namespace quorvane::os
