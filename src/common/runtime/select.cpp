#include "common/runtime/select.h"

#include <random>

#include <asio/io_context.hpp>

namespace quorvane::detail {

size_t random_branch(size_t count) {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<size_t>(0, count - 1)(generator);
}

asio::any_io_executor branch_strand(const asio::any_io_executor& executor) {
    // The strands of tasks and of the tests' harness; any other executor may
    // run two handlers at once.
    if (executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
        executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
        return executor;
    }
    return asio::make_strand(executor);
}

}  // namespace quorvane::detail
