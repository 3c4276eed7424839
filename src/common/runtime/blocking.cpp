#include "common/runtime/blocking.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
    : asio::execution_context::service(context),
      pool_(std::make_unique<asio::thread_pool>(blocking_threads())) {}

bool BlockingPool::Work::start() {
    std::lock_guard lock(mutex);
    if (stopping) {
        return false;
    }
    running += 1;
    return true;
}

void BlockingPool::Work::finish() {
    std::lock_guard lock(mutex);
    running -= 1;
    if (running == 0) {
        idle.notify_all();
    }
}

void BlockingPool::stop_until(std::chrono::steady_clock::time_point deadline) {
    if (!pool_) {
        return;
    }
    bool idle = false;
    {
        std::unique_lock lock(work_->mutex);
        work_->stopping = true;
        const auto stopped = [&] { return work_->running == 0; };
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            work_->idle.wait(lock, stopped);
            idle = true;
        } else {
            idle = work_->idle.wait_until(lock, deadline, stopped);
        }
    }
    pool_->stop();
    if (idle) {
        // Every thread ends its loop at once: what it takes from now on does not start.
        pool_->join();
        pool_.reset();
        return;
    }
    // Joining would wait for the stuck work. The pool stays reachable so that leak checkers
    // do not count it; the process ends it.
    static auto* left_behind = new std::vector<std::unique_ptr<asio::thread_pool>>();
    static std::mutex left_behind_mutex;
    std::lock_guard lock(left_behind_mutex);
    left_behind->push_back(std::move(pool_));
}

void BlockingPool::shutdown() {
    stop_until(std::chrono::steady_clock::time_point::max());
}

BlockingPool& blocking_pool_for(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    return asio::use_service<BlockingPool>(context);
}

}  // namespace quorvane::detail
