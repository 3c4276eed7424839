// The host-wide budget of attempts.
#include "desktop/host/login_gate_shared.h"

namespace quorvane::host {

// Keeps the host-wide budget as a single instant: each attempt moves it one refill later, and
// raising it to at least a full burst before now stops idle time from saving up more.
MonotonicInstant LoginGate::Shared::budget_start_locked(MonotonicInstant now) const {
    const MonotonicInstant full = now - kHostWideRefill * static_cast<int64_t>(kHostWideBurst);
    return budget_from ? std::max(*budget_from, full) : full;
}

MonotonicInstant LoginGate::Shared::host_ready_locked(MonotonicInstant now) const {
    return std::max(now, budget_start_locked(now) + kHostWideRefill);
}

void LoginGate::Shared::spend_budget_locked(MonotonicInstant now) {
    budget_from = budget_start_locked(now) + kHostWideRefill;
}

}  // namespace quorvane::host
