// Blocking work (joining a thread, listing monitors, reading adapters) run on
// a pool of threads beside the runtime, awaited by the task that needs it so
// that the runtime's own threads never block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include "common/error.h"
#include "common/runtime/errors.h"
#include "common/runtime/join_result.h"
#include "common/runtime/oneshot.h"

namespace quorvane {

namespace detail {

// The pool of one execution context, made on first use and stopped with the
// context. Work still queued when it stops is dropped unrun.
class BlockingPool : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit BlockingPool(asio::execution_context& context);

    // Runs `job` on a pool thread, unless the pool stops before a thread takes it.
    template <class Job>
    void post(Job job) {
        if (!pool_) {
            return;  // stopped: the job is dropped unrun
        }
        asio::post(*pool_, [work = work_, job = std::move(job)]() mutable {
            if (!work->start()) {
                return;
            }
            std::invoke(job);
            work->finish();
        });
    }

    // Stops taking work and waits until `deadline` for the work that runs. Work still running
    // then (a read that never returns) is left behind: its threads end with the process.
    void stop_until(std::chrono::steady_clock::time_point deadline);

  private:
    // What the jobs count, shared with them: a job left behind outlives the service.
    struct Work {
        std::mutex mutex;
        std::condition_variable idle;
        size_t running = 0;
        bool stopping = false;
        bool start();
        void finish();
    };

    void shutdown() override;
    std::shared_ptr<Work> work_ = std::make_shared<Work>();
    std::unique_ptr<asio::thread_pool> pool_;
};

BlockingPool& blocking_pool_for(const asio::any_io_executor& executor);

template <class R, class F>
JoinResult<R> run_blocking(F& work) {
    try {
        if constexpr (std::is_void_v<R>) {
            std::invoke(work);
            return Status{};
        } else if constexpr (std::is_same_v<JoinResult<R>, R>) {
            return std::invoke(work);
        } else {
            return JoinResult<R>(std::invoke(work));
        }
    } catch (...) {
        return std::unexpected(
            background_task_failed(error_from_exception(std::current_exception()).full()));
    }
}

}  // namespace detail

// Runs `work` on the blocking pool and waits for its result. An exception
// thrown by `work` gives "background task failed"; work dropped unrun (the
// runtime stopped) or a cancelled wait gives "task was cancelled". A cancelled
// wait does not stop `work`, which runs to its end unobserved.
template <class F>
asio::awaitable<JoinResult<std::invoke_result_t<F&>>> spawn_blocking(F work) {
    using R = std::invoke_result_t<F&>;
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = make_oneshot<JoinResult<R>>();
    detail::blocking_pool_for(executor).post(
        [sender = std::move(sender), work = std::move(work)]() mutable {
            (void)sender.send(detail::run_blocking<R>(work));
        });
    auto outcome = co_await receiver.recv();
    if (!outcome) {
        co_return fail(task_cancelled());
    }
    co_return std::move(*outcome);
}

}  // namespace quorvane
