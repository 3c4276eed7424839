/*
 * Logs the growth of a running total; counts held back by the interval join the next line written.
 */
#include "desktop/counted_log.h"

#include "common/log.h"

namespace quorvane {

void CountedLog::update(uint64_t total, Clock::time_point now) {
    if (total <= reported_ || (last_line_ && now - *last_line_ < interval_)) {
        return;
    }
    log_warn(target_, "{}: {}", text_, total - reported_);
    reported_ = total;
    last_line_ = now;
}

}  // namespace quorvane
