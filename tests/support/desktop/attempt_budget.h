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
// came sooner than the delays let it, or none: each must come the delay of the wrong passwords
// before it after the one before it, as from one connection retrying, however many
// connections the address had.
inline std::optional<size_t> first_attempt_too_early(
    std::vector<std::chrono::nanoseconds> attempts) {
    std::sort(attempts.begin(), attempts.end());
    for (size_t k = 1; k < attempts.size(); ++k) {
        if (attempts[k] - attempts[k - 1] < host::attempt_delay(static_cast<uint32_t>(k))) {
            return k;
        }
    }
    return std::nullopt;
}

// The most of `times` that fall within any `span` (both ends included).
inline size_t most_within(std::vector<std::chrono::nanoseconds> times,
                          std::chrono::nanoseconds span) {
    std::sort(times.begin(), times.end());
    size_t most = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        const auto end = std::upper_bound(times.begin(), times.end(), times[i] + span);
        most = std::max(most, static_cast<size_t>(end - times.begin()) - i);
    }
    return most;
}

}  // namespace quorvane::test
