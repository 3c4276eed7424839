// Suspended asynchronous waits on a state that its owner guards with a
// std::mutex. The runtime's channels, one-shots, watches, mutex and task
// handles are built on it, so that tasks and plain threads can share them.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace quorvane::detail {

using WaitCompletion = std::move_only_function<void(std::error_code)>;

// Every member must be called with the owner's mutex held.
class WaitQueue {
  public:
    struct Waiter {
        WaitCompletion complete;
        std::list<std::shared_ptr<Waiter>>::iterator position;
        bool queued = false;
    };

    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    bool empty() const { return waiters_.empty(); }
    size_t size() const { return waiters_.size(); }

    void push(const std::shared_ptr<Waiter>& waiter);
    // Completes the oldest waiter with success; false when nobody waits.
    bool wake_one();
    void wake_all();
    // Takes a waiter out if it still waits; gives its completion (empty if not).
    WaitCompletion remove(Waiter& waiter);

  private:
    std::list<std::shared_ptr<Waiter>> waiters_;
};

// Removes a waiter when its operation is cancelled and completes it with
// "operation aborted". It runs on the waiting task's executor, like the
// cancellation itself; a waiter already woken is left alone.
struct CancelWait {
    std::weak_ptr<void> owner;
    std::mutex* mutex;
    WaitQueue* queue;
    std::weak_ptr<WaitQueue::Waiter> waiter;

    void operator()(asio::cancellation_type_t) {
        auto keep_owner = owner.lock();
        auto keep_waiter = waiter.lock();
        if (!keep_owner || !keep_waiter) {
            return;
        }
        WaitCompletion completion;
        {
            std::lock_guard lock(*mutex);
            completion = queue->remove(*keep_waiter);
        }
        if (completion) {
            completion(asio::error::operation_aborted);
        }
    }
};

template <class Ready>
struct WaitInitiation {
    std::weak_ptr<void> owner;
    std::mutex* mutex;
    WaitQueue* queue;
    Ready ready;

    template <class Handler>
    void operator()(Handler&& handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        // The handler always runs on its own executor, never on the thread that
        // wakes it (which may be a plain thread or another task).
        WaitCompletion completion = [handler = std::forward<Handler>(handler), executor,
                                     slot](std::error_code error) mutable {
            asio::post(executor, [handler = std::move(handler), slot, error]() mutable {
                if (slot.is_connected()) {
                    slot.clear();
                }
                std::move(handler)(error);
            });
        };
        std::unique_lock lock(*mutex);
        if (ready()) {
            lock.unlock();
            completion(std::error_code());
            return;
        }
        auto waiter = std::make_shared<WaitQueue::Waiter>();
        waiter->complete = std::move(completion);
        if (slot.is_connected()) {
            slot.template emplace<CancelWait>(CancelWait{owner, mutex, queue, waiter});
        }
        queue->push(waiter);
    }
};

// Waits until `ready()` holds, checked under `mutex` first and again by whoever
// wakes the queue (waking only means "look again"). Completes with success, or
// with "operation aborted" when the waiting operation is cancelled. `owner`
// keeps the state that holds `mutex` and `queue` alive for the cancellation.
template <class Ready, class Token>
auto async_wait_until(const std::shared_ptr<void>& owner, std::mutex& mutex, WaitQueue& queue,
                      Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        WaitInitiation<Ready>{owner, &mutex, &queue, std::move(ready)}, token);
}

}  // namespace quorvane::detail
