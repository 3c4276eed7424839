#include "common/runtime/yield.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime/errors.h"

namespace quorvane {

namespace {
// Operations in a row that may complete without suspending.
constexpr unsigned ready_budget = 128;
thread_local unsigned ready_in_a_row = 0;
}  // namespace

namespace detail {

bool budget_spent() {
    if (++ready_in_a_row < ready_budget) {
        return false;
    }
    ready_in_a_row = 0;
    return true;
}

asio::awaitable<bool> cancellation_requested() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail

asio::awaitable<Status> yield_now() {
    if (co_await detail::cancellation_requested()) {
        co_return fail(task_cancelled());
    }
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    if (co_await detail::cancellation_requested()) {
        co_return fail(task_cancelled());
    }
    co_return Status{};
}

}  // namespace quorvane
