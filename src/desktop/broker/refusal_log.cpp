/*
 * Turns a running total of refusals into spaced log lines: with 3 already reported and a total of
 * 8, the next line says 5.
 */
#include "desktop/broker/refusal_log.h"

#include "common/log.h"
#include "desktop/broker/broker_connection.h"

namespace quorvane::broker {

void RefusalLog::update(int total, Clock::time_point now) {
    if (total <= reported_ || (last_line_ && now - *last_line_ < interval_)) {
        return;
    }
    log_warn(kBrokerLogTarget, "канал ввода: отказано чужим процессам: {}", total - reported_);
    reported_ = total;
    last_line_ = now;
}

}  // namespace quorvane::broker
