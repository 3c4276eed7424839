// Waiting in a test for what another thread or process does: the condition is asked again and
// again until it holds or the limit passes.
#pragma once

#include <chrono>
#include <functional>

namespace quorvane::test {

// Whether `condition` held within `limit`, asked every `step`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace quorvane::test
