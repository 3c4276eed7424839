/*
 * Runs one io_context on worker threads or on the caller's, and takes it down in order: tasks are
 * cancelled and given time to end, then the context stops, and the blocking pool comes last.
 */
#include "common/runtime/runtime.h"

#include <algorithm>

#include "common/runtime/blocking.h"
#include "common/runtime/task_registry.h"
#include "common/runtime/thread.h"

namespace quorvane {

namespace {
int concurrency_hint(RuntimeFlavor flavor, unsigned threads) {
    return flavor == RuntimeFlavor::CurrentThread ? 1 : static_cast<int>(threads);
}

constexpr unsigned kDefaultWorkers = 2;

// An unknown processor count is reported as 0, which the clamp turns into 1; 8 gives 2.
unsigned worker_count(unsigned requested) {
    if (requested > 0) {
        return requested;
    }
    // Two workers, not one per processor: the network work is a stream of small handlers, and
    // with many idle workers every post wakes another thread, which costs more than the work.
    return std::clamp(std::thread::hardware_concurrency(), 1u, kDefaultWorkers);
}
}  // namespace

Runtime::Runtime(RuntimeFlavor flavor, unsigned worker_threads)
    : flavor_(flavor), context_(concurrency_hint(flavor, worker_count(worker_threads))) {
    name_main_thread();
    if (flavor_ == RuntimeFlavor::CurrentThread) {
        return;
    }
    // Must precede the workers: `run` returns at once on a context without work.
    keep_running_.emplace(context_.get_executor());
    const unsigned count = worker_count(worker_threads);
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        workers_.push_back(spawn_thread("runtime-worker", [this] { context_.run(); }));
    }
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown(std::chrono::steady_clock::duration limit) {
    if (shut_down_) {
        return;
    }
    shut_down_ = true;
    // Shared with the blocking pool: with a limit of 5 s, tasks that take 3 s leave it 2 s.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto& registry = detail::task_registry(context_);
    registry.close_and_cancel_all();
    if (flavor_ == RuntimeFlavor::MultiThread) {
        // The workers must still be running here, as they carry out the cancelled tasks' cleanup.
        registry.wait_empty_for(limit);
        keep_running_.reset();
        context_.stop();
        for (auto& worker : workers_) {
            worker.join();
        }
    } else {
        // A context that ran out of work stays stopped and would run nothing more.
        context_.restart();
        while (registry.size() > 0 && std::chrono::steady_clock::now() < deadline) {
            // Zero also comes back at the deadline; only a stopped context has run dry.
            if (context_.run_one_until(deadline) == 0 && context_.stopped()) {
                break;
            }
        }
        context_.stop();
    }
    if (asio::has_service<detail::BlockingPool>(context_)) {
        asio::use_service<detail::BlockingPool>(context_).stop_until(deadline);
    }
}

}  // namespace quorvane
