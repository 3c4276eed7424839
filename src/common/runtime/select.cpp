#include "common/runtime/select.h"

#include <random>

namespace quorvane::detail {

size_t random_branch(size_t count) {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<size_t>(0, count - 1)(generator);
}

}  // namespace quorvane::detail
