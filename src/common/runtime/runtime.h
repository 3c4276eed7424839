// The async runtime: one asio::io_context, run either by a pool of worker
// threads (multi-threaded) or by the thread that calls `block_on`
// (current-thread). Shutting it down cancels every task still alive and lets
// their cleanup run before the threads stop.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/error.h"
#include "common/runtime/join_result.h"
#include "common/runtime/task.h"

namespace quorvane {

enum class RuntimeFlavor {
    CurrentThread,  // runs only inside `block_on`, on the calling thread
    MultiThread,    // runs on worker threads from construction to shutdown
};

class Runtime {
  public:
    static constexpr std::chrono::seconds default_shutdown_limit{5};

    // `worker_threads` 0 means the default (two, or one on a single processor); a current-thread
    // runtime has none. Naming the process's first thread "main" is part of starting.
    explicit Runtime(RuntimeFlavor flavor, unsigned worker_threads = 0);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    RuntimeFlavor flavor() const { return flavor_; }
    asio::any_io_executor executor() { return context_.get_executor(); }
    asio::io_context& context() { return context_; }

    template <class T>
    [[nodiscard]] TaskHandle<T> spawn(asio::awaitable<T> task) {
        return quorvane::spawn(executor(), std::move(task));
    }

    // Runs `task` as a task and blocks the calling thread until it ends; a
    // current-thread runtime runs all its tasks on this thread meanwhile.
    // Must not be called from a thread of this runtime.
    template <class T>
    JoinResult<T> block_on(asio::awaitable<T> task) {
        if (context_.get_executor().running_in_this_thread()) {
            return fail("block_on called from inside its own runtime");
        }
        if (shut_down_) {
            return fail(task_cancelled());
        }
        auto handle = spawn(std::move(task));
        if (flavor_ == RuntimeFlavor::CurrentThread &&
            !run_until([&] { return handle.is_finished(); })) {
            return fail(task_cancelled());
        }
        return handle.blocking_join();
    }

    // Cancels every task, waits up to `limit` for them and the blocking work to end (work
    // still running then is left to end with the process), then stops the threads. Called
    // by the destructor; later calls do nothing. Tasks spawned afterwards are cancelled at
    // once and never run on a multi-threaded runtime.
    void shutdown(std::chrono::steady_clock::duration limit = default_shutdown_limit);

  private:
    // Runs the context on this thread until `done()`; false if it ran out of
    // work first.
    template <class Done>
    bool run_until(Done done) {
        while (!done()) {
            if (context_.run_one() == 0) {
                context_.restart();
                if (context_.run_one() == 0) {
                    return done();
                }
            }
        }
        return true;
    }

    RuntimeFlavor flavor_;
    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
    std::vector<std::thread> workers_;
    bool shut_down_ = false;
};

}  // namespace quorvane
