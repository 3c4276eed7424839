/*
 * Opens XCB connections and turns failed X requests into the program's errors. A caller connects
 * first, issues requests on that connection and passes their cookies to the check, which builds
 * its error through the shared helper.
 */
#include "os/input_x_connection.h"

namespace quorvane::os {

Result<XcbConnectionPtr> connect_x_display(const std::string& display, int* screen_number) {
    int screen = 0;
    XcbConnectionPtr connection(xcb_connect(display.empty() ? nullptr : display.c_str(), &screen));
    // xcb_connect reports failure through the connection object it returns, not through a null
    // pointer.
    if (xcb_connection_has_error(connection.get()) != 0) {
        return failf("нет соединения с дисплеем X «{}»", display);
    }
    if (screen_number != nullptr) {
        *screen_number = screen;
    }
    return connection;
}

Error x_request_error(xcb_connection_t* connection, const char* what,
                      const xcb_generic_error_t* error) {
    // Tested first, because a broken connection also leaves no error packet and would otherwise be
    // reported as a missing answer.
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
    if (error || xcb_connection_has_error(connection) != 0) {
        return fail(x_request_error(connection, what, error.get()));
    }
    return {};
}

}  // namespace quorvane::os
