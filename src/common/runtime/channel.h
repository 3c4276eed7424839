// Multi-producer, single-consumer channels, bounded and unbounded, that tasks
// use with `co_await` and plain threads use with the blocking calls. Closing
// either side wakes the other: a thread blocked on a full channel wakes with an
// error when the receiver is dropped, and a task waiting in `recv` wakes with
// "channel closed" when the last sender is dropped.
//
// The blocking calls must not be made on a runtime thread: they hold it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.h"
#include "common/runtime/errors.h"
#include "common/runtime/wait_queue.h"
#include "common/runtime/yield.h"

namespace quorvane {

enum class TrySendResult {
    Sent,
    Full,    // the value was dropped: the channel holds its capacity
    Closed,  // the value was dropped: the receiver is closed or gone
};

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(size_t limit) : capacity(limit) {}

    std::mutex mutex;
    std::deque<T> items;
    const size_t capacity;
    size_t senders = 1;
    bool receiver_alive = true;
    bool closed = false;
    std::condition_variable item_ready;
    std::condition_variable space_ready;
    WaitQueue item_waiters;
    WaitQueue space_waiters;

    // With the mutex held.
    bool refuses_sends() const { return closed || !receiver_alive; }
    bool has_space() const { return items.size() < capacity; }
    bool ended() const { return items.empty() && (closed || senders == 0); }
    void item_added() {
        item_waiters.wake_one();
        item_ready.notify_one();
    }
    void space_freed() {
        space_waiters.wake_one();
        space_ready.notify_one();
    }
    void wake_everyone() {
        item_waiters.wake_all();
        space_waiters.wake_all();
        item_ready.notify_all();
        space_ready.notify_all();
    }

    TrySendResult try_push(T& value) {
        std::lock_guard lock(mutex);
        if (refuses_sends()) {
            return TrySendResult::Closed;
        }
        if (!has_space()) {
            return TrySendResult::Full;
        }
        items.push_back(std::move(value));
        item_added();
        return TrySendResult::Sent;
    }

    // Closes the channel for every sender; queued items stay receivable.
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        wake_everyone();
    }

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void drop_sender() {
        std::lock_guard lock(mutex);
        if (--senders == 0) {
            wake_everyone();
        }
    }
};

// The sending operations both sender kinds share.
template <class T>
class SenderBase {
  public:
    SenderBase() = default;
    SenderBase(const SenderBase& other) : state_(other.state_) {
        if (state_) {
            state_->add_sender();
        }
    }
    SenderBase(SenderBase&& other) noexcept = default;
    SenderBase& operator=(const SenderBase& other) {
        if (this != &other) {
            SenderBase copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    SenderBase& operator=(SenderBase&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~SenderBase() { release(); }

    // Sends without waiting.
    TrySendResult try_send(T value) {
        if (!state_) {
            return TrySendResult::Closed;
        }
        return state_->try_push(value);
    }

    // Closes the channel for every sender; the receiver still gets what is queued.
    void close() {
        if (state_) {
            state_->close();
        }
    }

    // True once the receiver is closed or gone.
    bool is_closed() const {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->mutex);
        return state_->refuses_sends();
    }

  protected:
    explicit SenderBase(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (auto state = std::move(state_)) {
            state->drop_sender();
        }
    }

    std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

// The sending side of a bounded channel; copies are further senders.
template <class T>
class Sender : public detail::SenderBase<T> {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state)
        : detail::SenderBase<T>(std::move(state)) {}

    // Waits while the channel is full. Fails with "sending on a closed channel"
    // when the receiver is closed or gone (the value is dropped).
    asio::awaitable<Status> send(T value) {
        auto state = this->state_;
        if (!state) {
            co_return fail(send_on_closed_channel());
        }
        auto cancel = co_await asio::this_coro::cancellation_state;
        if (detail::budget_spent()) {
            (void)co_await yield_now();
        }
        bool woken = false;
        for (;;) {
            if (detail::is_cancelled(cancel)) {
                if (woken) {
                    // The place this sender was woken for goes to the next.
                    std::lock_guard lock(state->mutex);
                    state->space_waiters.wake_one();
                }
                co_return fail(task_cancelled());
            }
            {
                std::lock_guard lock(state->mutex);
                if (state->refuses_sends()) {
                    co_return fail(send_on_closed_channel());
                }
                if (state->has_space()) {
                    state->items.push_back(std::move(value));
                    state->item_added();
                    co_return Status{};
                }
            }
            std::error_code error;
            auto ready = [s = state.get()] { return s->refuses_sends() || s->has_space(); };
            co_await detail::async_wait_until(state, state->mutex, state->space_waiters, ready,
                                              asio::redirect_error(asio::use_awaitable, error));
            detail::budget_reset();
            if (error) {
                co_return fail(task_cancelled());
            }
            woken = true;
        }
    }

    // Blocks the calling thread while the channel is full; fails like `send`.
    Status blocking_send(T value) {
        auto& state = this->state_;
        if (!state) {
            return fail(send_on_closed_channel());
        }
        std::unique_lock lock(state->mutex);
        state->space_ready.wait(lock, [&] { return state->refuses_sends() || state->has_space(); });
        if (state->refuses_sends()) {
            return fail(send_on_closed_channel());
        }
        state->items.push_back(std::move(value));
        state->item_added();
        return Status{};
    }

    size_t capacity() const { return this->state_ ? this->state_->capacity : 0; }
};

// The sending side of an unbounded channel: sending never waits.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
  public:
    UnboundedSender() = default;
    explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state)
        : detail::SenderBase<T>(std::move(state)) {}

    // Fails with "sending on a closed channel" when the receiver is closed or
    // gone (the value is dropped).
    Status send(T value) {
        if (this->try_send(std::move(value)) != TrySendResult::Sent) {
            return fail(send_on_closed_channel());
        }
        return Status{};
    }
};

// The receiving side; dropping it closes the channel and drops what is queued.
template <class T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item; waits while the channel is empty. Fails with "channel
    // closed" once the channel is closed (or every sender is gone) and empty.
    asio::awaitable<Result<T>> recv() {
        auto state = state_;
        if (!state) {
            co_return fail(channel_closed());
        }
        auto cancel = co_await asio::this_coro::cancellation_state;
        if (detail::budget_spent()) {
            (void)co_await yield_now();
        }
        for (;;) {
            if (detail::is_cancelled(cancel)) {
                co_return fail(task_cancelled());
            }
            {
                std::lock_guard lock(state->mutex);
                if (auto item = take_locked(*state)) {
                    co_return std::move(*item);
                }
                if (state->ended()) {
                    co_return fail(channel_closed());
                }
            }
            std::error_code error;
            auto ready = [s = state.get()] { return !s->items.empty() || s->ended(); };
            co_await detail::async_wait_until(state, state->mutex, state->item_waiters, ready,
                                              asio::redirect_error(asio::use_awaitable, error));
            detail::budget_reset();
            if (error) {
                co_return fail(task_cancelled());
            }
        }
    }

    // Blocks the calling thread while the channel is empty; fails like `recv`.
    Result<T> blocking_recv() {
        if (!state_) {
            return fail(channel_closed());
        }
        std::unique_lock lock(state_->mutex);
        state_->item_ready.wait(lock, [&] { return !state_->items.empty() || state_->ended(); });
        if (auto item = take_locked(*state_)) {
            return std::move(*item);
        }
        return fail(channel_closed());
    }

    // As `blocking_recv`, but gives nothing when `limit` passes first.
    Result<std::optional<T>> blocking_recv_for(std::chrono::steady_clock::duration limit) {
        if (!state_) {
            return fail(channel_closed());
        }
        std::unique_lock lock(state_->mutex);
        state_->item_ready.wait_for(lock, limit,
                                    [&] { return !state_->items.empty() || state_->ended(); });
        if (auto item = take_locked(*state_)) {
            return item;
        }
        if (state_->ended()) {
            return fail(channel_closed());
        }
        return std::optional<T>();
    }

    // An item if one is queued, nothing if the channel is empty but open;
    // "channel closed" once it is closed and empty.
    Result<std::optional<T>> try_recv() {
        if (!state_) {
            return fail(channel_closed());
        }
        std::lock_guard lock(state_->mutex);
        if (auto item = take_locked(*state_)) {
            return item;
        }
        if (state_->ended()) {
            return fail(channel_closed());
        }
        return std::optional<T>();
    }

    // Refuses further sends and wakes blocked senders; what is queued stays
    // receivable.
    void close() {
        if (state_) {
            state_->close();
        }
    }

    size_t size() const {
        if (!state_) {
            return 0;
        }
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

  private:
    static std::optional<T> take_locked(detail::ChannelState<T>& state) {
        if (state.items.empty()) {
            return std::nullopt;
        }
        std::optional<T> item(std::move(state.items.front()));
        state.items.pop_front();
        state.space_freed();
        return item;
    }

    void release() {
        auto state = std::move(state_);
        if (!state) {
            return;
        }
        std::deque<T> dropped;
        {
            std::lock_guard lock(state->mutex);
            state->closed = true;
            state->receiver_alive = false;
            dropped.swap(state->items);
            state->wake_everyone();
        }
        // `dropped` goes here, outside the lock: an item's destructor may
        // itself touch channels.
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that holds at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(std::max<size_t>(capacity, 1));
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a limit: sending never waits.
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> make_unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<size_t>::max());
    return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvane
