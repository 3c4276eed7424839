// Whether one address's password attempts kept the delays, worked out from the delays alone,
// for tests that count the attempts an attack gets through.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/host/login_gate.h"

namespace quorvane::test {

// The first of one address's wrong passwords (all of them wrong, none right in between) that
// came sooner than the delays let it, or none. Each must come the delay of the wrong passwords
// before it after the one before it, as from one connection retrying; or else there must be
// as many connections of the address that asked at least their delay before it (counting the
// wrong passwords before each asked) as there have been attempts, as when each connection
// waits for itself.
inline std::optional<size_t> first_attempt_too_early(
    std::vector<std::chrono::nanoseconds> asks, std::vector<std::chrono::nanoseconds> attempts) {
    std::sort(asks.begin(), asks.end());
    std::sort(attempts.begin(), attempts.end());
    const auto failures_before = [&](std::chrono::nanoseconds at) {
        return static_cast<uint32_t>(std::lower_bound(attempts.begin(), attempts.end(), at) -
                                     attempts.begin());
    };
    for (size_t k = 0; k < attempts.size(); ++k) {
        const auto at = attempts[k];
        if (k == 0 || at - attempts[k - 1] >= host::attempt_delay(static_cast<uint32_t>(k))) {
            continue;
        }
        const auto due = std::count_if(asks.begin(), asks.end(), [&](auto asked) {
            return asked + host::attempt_delay(failures_before(asked)) <= at;
        });
        if (static_cast<size_t>(due) < k + 1) {
            return k;
        }
    }
    return std::nullopt;
}

}  // namespace quorvane::test
