/*
 * Decides from the time since the loss whether to try again, and numbers each new attempt.
 */
#include "desktop/viewer/recovery_plan.h"

#include <algorithm>

namespace quorvane::viewer {

std::optional<RecoveryPlan::NextAttempt> RecoveryPlan::after_loss(bool had_video,
                                                                  MonotonicInstant now) {
    if (had_video) {
        lost_at_ = now;
        attempt_ = 0;
    } else if (!lost_at_) {
        lost_at_ = now;
    }
    const Duration elapsed = now - *lost_at_;
    if (elapsed > window_) {
        return std::nullopt;
    }
    const Duration remaining = window_ - elapsed;
    // The wait never outlasts the window: if the fourth attempt is planned 117 s after the loss,
    // it waits 3 s of its 5 s.
    const Duration base =
        attempt_ < 3 ? Duration(std::chrono::seconds(attempt_)) : Duration(std::chrono::seconds(5));
    attempt_ += 1;
    return NextAttempt{attempt_, std::min(base, remaining), remaining};
}

void RecoveryPlan::restart() {
    lost_at_.reset();
    attempt_ = 0;
}

}  // namespace quorvane::viewer
