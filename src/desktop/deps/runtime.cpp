/*
 * Starts one thread per core, at least one, to run a shared io_context; the destructor stops the
 * context and joins them, abandoning queued handlers.
 */
#include "desktop/deps/runtime.h"

#include <algorithm>

namespace quorvane::deps {

Runtime::Runtime() : guard_(asio::make_work_guard(context_)) {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
        workers_.emplace_back([this] { context_.run(); });
    }
}

Runtime::~Runtime() {
    guard_.reset();
    context_.stop();
    for (auto& worker : workers_) {
        worker.join();
    }
}

}  // namespace quorvane::deps
