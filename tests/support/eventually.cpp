/*
 * Polls a condition until it holds or time runs out.
 */
#include "support/eventually.h"

#include <thread>

namespace quorvane::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is asked before the clock, so it is tried at least once, even with a zero
    // limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace quorvane::test
