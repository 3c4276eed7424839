// Blocking work (joining a thread, listing monitors, reading adapters) run on
// a pool of threads beside the runtime, awaited by the task that needs it so
// that the runtime's own threads never block.
#pragma once

#include <exception>
#include <functional>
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
    asio::thread_pool& pool() { return pool_; }

  private:
    void shutdown() override;
    asio::thread_pool pool_;
};

asio::thread_pool& blocking_pool_for(const asio::any_io_executor& executor);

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
    asio::post(detail::blocking_pool_for(executor),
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
