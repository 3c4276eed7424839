// Tasks: coroutines started on an executor with a handle that owns them.
// Dropping the handle cancels the task (an owner that goes away takes its
// work with it); `detach` lets the task run on its own. A cancelled task
// stops at the operation it is waiting on, and its stack unwinds normally, so
// its cleanup runs.
//
// Each task runs on a strand of its own: it never runs on two threads at once,
// and the operations it starts (timers, the branches of a `select`) complete
// on that strand too.
//
// Compiler note (g++ 12): inside a coroutine, a lambda that captures anything
// with a destructor must not be written inside a `co_await` expression
// (`co_await spawn_blocking([frame = std::move(frame)] {...})`): g++ 12
// destroys its captures twice. Name the lambda first and pass it by move.
// Likewise `QV_CO_TRY(co_await ...)` crashes g++ 12: await into a variable,
// then apply QV_CO_TRY to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.h"
#include "common/runtime/errors.h"
#include "common/runtime/join_result.h"
#include "common/runtime/wait_queue.h"
#include "common/runtime/yield.h"

namespace quorvane {

namespace detail {

class TaskRegistry;
using TaskStrand = asio::strand<asio::any_io_executor>;

class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
  public:
    explicit TaskStateBase(TaskStrand task_strand) : strand(std::move(task_strand)) {}
    TaskStateBase(const TaskStateBase&) = delete;
    TaskStateBase& operator=(const TaskStateBase&) = delete;
    virtual ~TaskStateBase() = default;

    // Asks the task to stop; safe from any thread, any number of times.
    void request_abort();
    bool abort_requested() const { return abort_requested_.load(); }
    bool is_finished() const;
    // Blocks the calling thread until the task has ended.
    void wait_finished() const;
    // Runs on the strand once the task's coroutine is gone.
    void mark_finished();

    TaskStrand strand;
    asio::cancellation_signal signal;  // emitted on the strand only
    mutable std::mutex mutex;
    mutable std::condition_variable finished_cv;
    WaitQueue joiners;
    bool finished = false;
    TaskRegistry* registry = nullptr;

  private:
    std::atomic<bool> abort_requested_{false};
};

template <class T>
class TaskState : public TaskStateBase {
  public:
    using TaskStateBase::TaskStateBase;
    std::optional<JoinResult<T>> result;  // under `mutex`
};

// The executor tasks are started on: a task spawned from inside another task
// gets a strand of its own rather than one nested in its parent's.
asio::any_io_executor task_executor(const asio::any_io_executor& executor);

// Records a new task with its runtime; true when the runtime is shutting down
// and the task must be cancelled at once.
bool register_task(const std::shared_ptr<TaskStateBase>& task);

template <class T>
JoinResult<T> to_join_result(T&& value) {
    if constexpr (std::is_same_v<JoinResult<std::decay_t<T>>, std::decay_t<T>>) {
        return std::forward<T>(value);
    } else {
        return JoinResult<std::decay_t<T>>(std::forward<T>(value));
    }
}

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> body) {
    std::optional<JoinResult<T>> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            outcome.emplace();
        } else {
            outcome.emplace(to_join_result(co_await std::move(body)));
        }
    } catch (...) {
        Error error = error_from_exception(std::current_exception());
        if (!error.is(ErrorKind::Cancelled)) {
            error = std::move(error).context("task failed");
        }
        outcome.emplace(std::unexpected(std::move(error)));
    }
    std::lock_guard lock(state->mutex);
    state->result = std::move(outcome);
}

}  // namespace detail

template <class T>
class TaskHandle {
  public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&& other) noexcept {
        if (this != &other) {
            abort();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle() { abort(); }

    // Whether this handle still owns a task.
    explicit operator bool() const { return state_ != nullptr; }

    // Asks the task to stop at its next wait; `join` then gives "task was
    // cancelled" unless the task had ended already.
    void abort() {
        if (state_) {
            state_->request_abort();
        }
    }

    // Lets the task run to its end without an owner.
    void detach() { state_.reset(); }

    bool is_finished() const { return state_ && state_->is_finished(); }

    // Waits for the task's end and gives its result (once). Fails with "task
    // was cancelled" when the task was cancelled, or when this wait is.
    asio::awaitable<JoinResult<T>> join() {
        auto state = state_;
        if (!state) {
            co_return fail(task_cancelled());
        }
        auto cancel = co_await asio::this_coro::cancellation_state;
        for (;;) {
            // Checked before anything is taken: a cancelled wait takes nothing.
            if (detail::is_cancelled(cancel)) {
                co_return fail(task_cancelled());
            }
            {
                std::lock_guard lock(state->mutex);
                if (state->finished) {
                    co_return take_locked(*state);
                }
            }
            std::error_code error;
            auto ready = [s = state.get()] { return s->finished; };
            co_await detail::async_wait_until(state, state->mutex, state->joiners, ready,
                                              asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                co_return fail(task_cancelled());
            }
        }
    }

    // Blocks the calling thread (never a runtime thread) until the task ends.
    JoinResult<T> blocking_join() {
        if (!state_) {
            return fail(task_cancelled());
        }
        state_->wait_finished();
        std::lock_guard lock(state_->mutex);
        return take_locked(*state_);
    }

  private:
    static JoinResult<T> take_locked(detail::TaskState<T>& state) {
        if (!state.result) {
            return fail(task_cancelled());
        }
        JoinResult<T> out = std::move(*state.result);
        state.result.reset();
        return out;
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on `executor`. The handle owns the task: dropping it cancels
// the task, so keep it, `join` it, or `detach` it.
template <class T>
[[nodiscard]] TaskHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    auto state =
        std::make_shared<detail::TaskState<T>>(asio::make_strand(detail::task_executor(executor)));
    const bool cancel_now = detail::register_task(state);
    // The task is hooked to its cancellation signal on its own strand, where the signal is
    // emitted: started from the caller's thread, the hook-up would run beside an abort that the
    // runtime's shutdown asks for meanwhile, and that abort could even come before the hook and
    // be lost.
    asio::dispatch(state->strand, [state, task = std::move(task)]() mutable {
        asio::co_spawn(
            state->strand, detail::run_task(state, std::move(task)),
            asio::bind_cancellation_slot(state->signal.slot(),
                                         [state](std::exception_ptr) { state->mark_finished(); }));
        if (state->abort_requested()) {
            state->signal.emit(asio::cancellation_type::all);
        }
    });
    if (cancel_now) {
        state->request_abort();
    }
    return TaskHandle<T>(std::move(state));
}

}  // namespace quorvane
