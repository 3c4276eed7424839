// The budget of password attempts that the delays allow from one address, worked out from the
// delays alone, for tests that count the attempts an attack gets through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "desktop/host/login_gate.h"

namespace quorvane::test {

// How many attempts one source makes over `span` when it takes every turn as early as the
// spacing allows, starting without failures: each attempt comes attempt_delay(wrong
// passwords so far) after the one before.
inline size_t attempts_allowed(std::chrono::nanoseconds span) {
    size_t count = 0;
    std::chrono::nanoseconds at{0};
    for (uint32_t failed = 1; at <= span; ++failed) {
        ++count;
        at += host::attempt_delay(failed);
    }
    return count;
}

}  // namespace quorvane::test
