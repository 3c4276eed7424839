/*
 * A thread calls `look` over and over and notes the time whenever the bytes differ from the last
 * ones seen. The two factories differ only in what they look at, and longest_still_ms works out
 * the gaps from the noted times. The mutex guards those times; the connection is left to the
 * thread until it has been joined.
 */
#include "support/x11/change_watch.h"

#include <algorithm>
#include <cstdlib>

namespace quorvane::test {

ChangeWatch::ChangeWatch(const std::string& display,
                         std::function<std::vector<uint8_t>(xcb_connection_t*)> look)
    : connection_(xcb_connect(display.c_str(), nullptr)), look_(std::move(look)) {
    thread_ = std::thread([this] { run(); });
}

ChangeWatch::~ChangeWatch() {
    // The thread must have ended before the disconnect, since it uses the connection without a
    // lock.
    stop_ = true;
    thread_.join();
    xcb_disconnect(connection_);
}

std::unique_ptr<ChangeWatch> ChangeWatch::picture(const std::string& display, xcb_window_t window,
                                                  int width, int height) {
    // For a 640x480 window the patch starts at 304, 224.
    const auto x = static_cast<int16_t>(width / 2 - 16);
    const auto y = static_cast<int16_t>(height / 2 - 16);
    auto look = [window, x, y](xcb_connection_t* connection) {
        std::vector<uint8_t> seen;
        auto* reply = xcb_get_image_reply(
            connection,
            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, x, y, 32, 32, ~0u),
            nullptr);
        if (reply != nullptr) {
            const uint8_t* data = xcb_get_image_data(reply);
            seen.assign(data, data + xcb_get_image_data_length(reply));
            std::free(reply);
        }
        return seen;
    };
    return std::unique_ptr<ChangeWatch>(new ChangeWatch(display, std::move(look)));
}

std::unique_ptr<ChangeWatch> ChangeWatch::pointer(const std::string& display) {
    auto look = [](xcb_connection_t* connection) {
        std::vector<uint8_t> seen;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        auto* reply =
            xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
        if (reply != nullptr) {
            // root_x and root_y are neighbours in the reply, so four bytes from root_x on hold
            // both.
            const auto* at = reinterpret_cast<const uint8_t*>(&reply->root_x);
            seen.assign(at, at + 2 * sizeof(int16_t));
            std::free(reply);
        }
        return seen;
    };
    return std::unique_ptr<ChangeWatch>(new ChangeWatch(display, std::move(look)));
}

// With changes at 10, 40 and 90 ms in a range of 0 to 100, the gaps are 10, 30, 50 and 10, and the
// result is 50. Without a change it is the whole range. The times are in rising order, so the
// first one past `to` ends the search.
double ChangeWatch::longest_still_ms(Clock::time_point from, Clock::time_point to) {
    std::vector<Clock::time_point> changes;
    {
        std::lock_guard lock(mutex_);
        changes = changes_;
    }
    Clock::time_point last = from;
    Clock::duration longest{0};
    for (const auto at : changes) {
        if (at <= from) {
            continue;
        }
        if (at > to) {
            break;
        }
        longest = std::max(longest, at - last);
        last = at;
    }
    longest = std::max(longest, to - last);
    return std::chrono::duration<double, std::milli>(longest).count();
}

void ChangeWatch::run() {
    std::vector<uint8_t> last;
    while (!stop_) {
        auto now = look_(connection_);
        // A failed look is passed over and `last` kept, so the same picture before and after it is
        // no change. The first successful look counts as one.
        if (!now.empty() && now != last) {
            last = std::move(now);
            std::lock_guard lock(mutex_);
            changes_.push_back(Clock::now());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace quorvane::test
