// Owned xcb connections and replies, with the checks their requests share.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvane::os {

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnectionPtr = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

struct XcbFree {
    void operator()(void* pointer) const { free(pointer); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// Every X connection the process opens itself is opened through here, under lock_x_connections().
// `display` null means $DISPLAY; `screen_number` may be null.
XcbConnectionPtr open_x_connection(const char* display, int* screen_number);

// Connects to `display` (empty: $DISPLAY); gives the connection and its default screen.
Result<XcbConnectionPtr> connect_x_display(const std::string& display, int* screen_number);

// The atom named `name`, made if the server has none yet; XCB_NONE when the server does not
// answer.
xcb_atom_t x_atom(xcb_connection_t* connection, std::string_view name);

// The screen numbered `screen_number` of the connection's setup, or null.
xcb_screen_t* x_screen(xcb_connection_t* connection, int screen_number);

// The error of a failed request: `Closed` when the connection itself is gone.
Error x_request_error(xcb_connection_t* connection, const char* what,
                      const xcb_generic_error_t* error);

// Waits for a void request checked by the server.
Status check_x_request(xcb_connection_t* connection, xcb_void_cookie_t cookie, const char* what);

}  // namespace quorvane::os
