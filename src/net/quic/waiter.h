// How an awaiting task meets the endpoint's strand: the task starts an
// operation on the strand and is resumed on its own executor with the result.
// An operation that must wait parks its Waiter in the connection's state; the
// strand completes it later. A task that is cancelled while waiting is
// resumed at once with a cancellation error, and its waiter leaves the state
// it was parked in (`park`), so a task that waits in a select pass after pass
// leaves nothing behind.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime/errors.h"
#include "net/error_types.h"

namespace quorvane::net::quic {

// The result types of waiting operations are Result<...> or Status.
template <class T>
class Waiter {
  public:
    Waiter() = default;

    // Whether the task still waits for this operation.
    bool pending() const {
        if (!state_) {
            return false;
        }
        std::lock_guard lock(state_->mutex);
        return static_cast<bool>(state_->resume);
    }

    // Resumes the task with `value`; false when it was already resumed.
    bool complete(T value) {
        if (!state_) {
            return false;
        }
        auto [resume, given_up] = state_->take();
        if (!resume) {
            return false;
        }
        resume(std::move(value));
        return true;
    }

    // Builds the value and resumes the task with it, only if the task still
    // waits: nothing is taken for a task that is gone.
    template <class Make>
    bool complete_with(Make&& make) {
        if (!state_) {
            return false;
        }
        std::move_only_function<void(T)> resume;
        std::move_only_function<void()> given_up;
        std::optional<T> value;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->resume) {
                return false;
            }
            value.emplace(make());
            resume = std::exchange(state_->resume, nullptr);
            given_up = std::exchange(state_->given_up, nullptr);
        }
        resume(std::move(*value));
        return true;
    }

    // Runs `work` only while the task still waits, excluding a concurrent
    // cancellation: the task's buffers stay valid for the duration of `work`.
    template <class Work>
    bool while_pending(Work&& work) {
        if (!state_) {
            return false;
        }
        std::lock_guard lock(state_->mutex);
        if (!state_->resume) {
            return false;
        }
        work();
        return true;
    }

    // Runs `given_up` (on the thread that cancels) once the task gives up waiting; false,
    // and nothing kept, when the task no longer waits.
    bool on_given_up(std::move_only_function<void()> given_up) {
        if (!state_) {
            return false;
        }
        std::lock_guard lock(state_->mutex);
        if (!state_->resume) {
            return false;
        }
        state_->given_up = std::move(given_up);
        return true;
    }

    explicit operator bool() const { return static_cast<bool>(state_); }

    template <class Handler>
    static Waiter make(Handler handler) {
        Waiter waiter;
        waiter.state_ = std::make_shared<State>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        waiter.state_->resume = [handler = std::move(handler),
                                 work = std::move(work)](T value) mutable {
            auto executor = work.get_executor();
            // Always posted: the task never runs inside the strand.
            asio::post(executor, [handler = std::move(handler), value = std::move(value),
                                  work = std::move(work)]() mutable {
                std::move(handler)(std::move(value));
            });
        };
        if (slot.is_connected()) {
            slot.assign([state = std::weak_ptr<State>(waiter.state_)](asio::cancellation_type) {
                auto alive = state.lock();
                if (!alive) {
                    return;
                }
                auto [resume, given_up] = alive->take();
                if (!resume) {
                    return;
                }
                resume(T(fail(quorvane::task_cancelled())));
                if (given_up) {
                    given_up();
                }
            });
        }
        return waiter;
    }

  private:
    struct State {
        std::mutex mutex;
        std::move_only_function<void(T)> resume;
        std::move_only_function<void()> given_up;

        // What resumes the task and what its giving up runs, both empty from now on.
        std::pair<std::move_only_function<void(T)>, std::move_only_function<void()>> take() {
            std::lock_guard lock(mutex);
            return {std::exchange(resume, nullptr), std::exchange(given_up, nullptr)};
        }
    };
    std::shared_ptr<State> state_;
};

using Strand = asio::strand<asio::any_io_executor>;

// Parks `waiter` at the end of `list`, a container of waiters that `owner` keeps and touches
// on `strand` only, until the strand completes it. A waiter whose task gives up leaves the
// list at once (on the strand), so that nothing a cancelled wait left stays behind while the
// owner lives. A waiter whose task no longer waits is not parked.
template <class T, class List, class Owner>
void park(List& list, Waiter<T> waiter, const std::shared_ptr<Owner>& owner, const Strand& strand) {
    const bool waits = waiter.on_given_up([alive = std::weak_ptr<Owner>(owner), strand, &list] {
        asio::post(strand, [alive, &list] {
            if (alive.lock()) {
                std::erase_if(list, [](const Waiter<T>& each) { return !each.pending(); });
            }
        });
    });
    if (waits) {
        list.push_back(std::move(waiter));
    }
}

// Starts `start(Waiter<T>)` on the strand and waits for the waiter to be
// completed. `start` either completes the waiter at once or keeps it.
//
// Callers name the operation before awaiting it (`auto operation =
// on_strand(...); co_await std::move(operation);`): GCC 12 destroys a lambda
// or aggregate temporary twice when it is created inside a co_await
// expression.
template <class T, class Start>
asio::awaitable<T> on_strand(Strand strand, Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [strand](auto handler, Start begin) mutable {
            auto waiter = Waiter<T>::make(std::move(handler));
            asio::post(strand, [begin = std::move(begin), waiter = std::move(waiter)]() mutable {
                begin(std::move(waiter));
            });
        },
        asio::use_awaitable, std::move(start));
}

}  // namespace quorvane::net::quic
