// The removal of what former owners of the system host left (their folders after a hand-over),
// on a thread of the service's own: a leftover may be large, or still growing while a process
// of its former owner works inside, and the service's loop must go on following the seat and
// its children meanwhile. Each attempt is bounded in time; what is left waits for the next.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "os/linux/tree_removal.h"

namespace quorvane::service {

// One attempt's time at most, and the pause between attempts (with nothing left, an attempt
// is one listing of the data folder).
inline constexpr std::chrono::milliseconds kSweepAttempt{2000};
inline constexpr std::chrono::milliseconds kSweepPause{500};

class FormerOwnerSweep {
  public:
    using Sweep = std::function<void(const os::RemovalBounds&)>;

    // Starts sweeping at once with `sweep`, then after every pause.
    explicit FormerOwnerSweep(Sweep sweep, std::chrono::milliseconds attempt = kSweepAttempt,
                              std::chrono::milliseconds pause = kSweepPause);
    // Ends the attempt under way between two entries and waits for the thread.
    ~FormerOwnerSweep();
    FormerOwnerSweep(const FormerOwnerSweep&) = delete;
    FormerOwnerSweep& operator=(const FormerOwnerSweep&) = delete;

  private:
    void run();

    Sweep sweep_;
    std::chrono::milliseconds attempt_;
    std::chrono::milliseconds pause_;
    std::atomic<bool> stopping_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace quorvane::service
