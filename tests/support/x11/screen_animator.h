// Another X client that keeps the whole screen changing: coloured rectangles moving over a
// background whose colour drifts, drawn on the root window about 60 times a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace quorvane::test {

class ScreenAnimator {
  public:
    // Starts drawing on `display` at once; `period` is the time between two pictures.
    explicit ScreenAnimator(const std::string& display,
                            std::chrono::microseconds period = std::chrono::microseconds(16'667));
    ~ScreenAnimator();
    ScreenAnimator(const ScreenAnimator&) = delete;
    ScreenAnimator& operator=(const ScreenAnimator&) = delete;

    // False when the display could not be opened.
    bool ok() const { return ok_; }
    // Pictures drawn so far.
    uint64_t pictures() const { return pictures_.load(); }

  private:
    void run(std::string display, std::chrono::microseconds period);

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> pictures_{0};
    bool ok_ = false;
    std::thread thread_;
};

}  // namespace quorvane::test
