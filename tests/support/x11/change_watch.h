// Notes each moment something seen on an X display changes, looking every millisecond on a thread
// of its own: a patch of a window's picture, or the pointer's position. Benchmarks read from it
// how long a picture or a pointer stood still.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test {

class ChangeWatch {
  public:
    using Clock = std::chrono::steady_clock;

    // The 32x32 patch in the middle of `window` (of the given size).
    static std::unique_ptr<ChangeWatch> picture(const std::string& display, xcb_window_t window,
                                                int width, int height);
    // The pointer's position on the root window.
    static std::unique_ptr<ChangeWatch> pointer(const std::string& display);

    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // The longest time between two changes within [from, to], counting from `from` and to `to`.
    double longest_still_ms(Clock::time_point from, Clock::time_point to);

  private:
    // `look` gives what is seen now (empty when it could not be read).
    ChangeWatch(const std::string& display,
                std::function<std::vector<uint8_t>(xcb_connection_t*)> look);
    void run();

    xcb_connection_t* connection_;
    std::function<std::vector<uint8_t>(xcb_connection_t*)> look_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> changes_;
    std::thread thread_;
};

}  // namespace quorvane::test
