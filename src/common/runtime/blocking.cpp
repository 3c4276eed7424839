#include "common/runtime/blocking.h"

#include <algorithm>
#include <thread>

#include <asio/query.hpp>

namespace quorvane::detail {

namespace {
// Threads for blocking work: enough that a few long waits (a thread that is
// slow to stop) do not hold up quick jobs.
unsigned blocking_threads() {
    return std::max(8u, std::thread::hardware_concurrency());
}
}  // namespace

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& context)
    : asio::execution_context::service(context), pool_(blocking_threads()) {}

void BlockingPool::shutdown() {
    pool_.stop();
    pool_.join();
}

asio::thread_pool& blocking_pool_for(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    return asio::use_service<BlockingPool>(context).pool();
}

}  // namespace quorvane::detail
