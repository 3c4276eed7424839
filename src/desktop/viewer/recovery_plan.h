// When a lost viewer connection is tried again: waits of 0, 1 and 2 s, then 5 s, each cut
// to what remains of the two minutes that follow the loss.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/clock.h"

namespace quorvane::viewer {

inline constexpr std::chrono::seconds kRecoveryWindow{120};

class RecoveryPlan {
  public:
    using Duration = std::chrono::steady_clock::duration;
    struct NextAttempt {
        uint32_t attempt = 0;   // counted from 1 after each working connection
        Duration delay{};       // wait before the attempt
        Duration time_limit{};  // how long it may take until its first frame
    };

    explicit RecoveryPlan(Duration window = kRecoveryWindow) : window_(window) {}

    // After an attempt that failed at `now`: an attempt that had shown video starts a new
    // two minutes. Nothing once more than two minutes have passed since the loss.
    std::optional<NextAttempt> after_loss(bool had_video, MonotonicInstant now);
    // A new password starts afresh.
    void restart();

  private:
    Duration window_;
    std::optional<MonotonicInstant> lost_at_;
    uint32_t attempt_ = 0;
};

}  // namespace quorvane::viewer
