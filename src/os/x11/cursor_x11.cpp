/*
 * Asks the X server where the pointer is, over one connection shared by the whole process. Each
 * query takes the mutex, opens or reopens the connection if needed, and waits for the reply with
 * the lock still held, so threads take turns.
 */
#include "os/x11/cursor_x11.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "os/x11/x_connection.h"

namespace quorvane::os {
namespace {

struct PointerConnection {
    std::mutex mutex;
    XcbConnectionPtr connection;
    xcb_window_t root = 0;
};

PointerConnection& pointer_connection() {
    static PointerConnection shared;
    return shared;
}

// The caller must hold `shared.mutex`. A broken connection is dropped first, and the new one is
// stored only once its screen is found; after a failure the connection stays null, so the next
// query tries again.
bool open_locked(PointerConnection& shared) {
    if (shared.connection && xcb_connection_has_error(shared.connection.get()) == 0) {
        return true;
    }
    shared.connection.reset();
    int screen_number = 0;
    XcbConnectionPtr connection = open_x_connection(nullptr, &screen_number);
    if (!connection || xcb_connection_has_error(connection.get()) != 0) {
        return false;
    }
    const xcb_screen_t* screen = x_screen(connection.get(), screen_number);
    if (screen == nullptr) {
        return false;
    }
    shared.root = screen->root;
    shared.connection = std::move(connection);
    return true;
}

}  // namespace

std::optional<PointerPosition> query_pointer_position() {
    auto& shared = pointer_connection();
    std::lock_guard lock(shared.mutex);
    if (!open_locked(shared)) {
        return std::nullopt;
    }
    auto cookie = xcb_query_pointer(shared.connection.get(), shared.root);
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
        xcb_query_pointer_reply(shared.connection.get(), cookie, nullptr), &std::free);
    if (!reply) {
        return std::nullopt;
    }
    return PointerPosition{reply->root_x, reply->root_y, reply->same_screen != 0};
}

}  // namespace quorvane::os
