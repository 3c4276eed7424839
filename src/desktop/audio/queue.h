// Channels between the audio threads and their session, with the calls the runtime's
// channels offer (non-waiting sends, non-waiting and blocking receives, closing on either
// side), built on plain locks until those channels reach this branch.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/error.h"

namespace quorvane::audio {

enum class TrySendResult {
    Sent,
    Full,    // dropped: the channel holds its capacity
    Closed,  // dropped: the receiver is gone
};

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(size_t limit) : capacity(limit) {}
    std::mutex mutex;
    std::condition_variable item_ready;
    std::deque<T> items;
    const size_t capacity;
    size_t senders = 1;
    bool receiver_alive = true;

    bool ended() const { return items.empty() && senders == 0; }
};

template <class T>
class SenderBase {
  public:
    SenderBase() = default;
    explicit SenderBase(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    SenderBase(const SenderBase& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    SenderBase(SenderBase&& other) noexcept = default;
    SenderBase& operator=(SenderBase other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~SenderBase() { release(); }

    // Sends without waiting.
    TrySendResult try_send(T value) {
        if (!state_) {
            return TrySendResult::Closed;
        }
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) {
            return TrySendResult::Closed;
        }
        if (state_->items.size() >= state_->capacity) {
            return TrySendResult::Full;
        }
        state_->items.push_back(std::move(value));
        state_->item_ready.notify_one();
        return TrySendResult::Sent;
    }

    // True once the receiver is gone.
    bool is_closed() const {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    void release() {
        // The state stays alive while its lock is held.
        if (auto state = std::move(state_)) {
            std::lock_guard lock(state->mutex);
            if (--state->senders == 0) {
                state->item_ready.notify_all();
            }
        }
    }

    std::shared_ptr<ChannelState<T>> state_;
};
}  // namespace detail

// The sending side of a bounded channel; copies are further senders.
template <class T>
class Sender : public detail::SenderBase<T> {
    using detail::SenderBase<T>::SenderBase;
};

// The sending side of an unbounded channel.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
    using detail::SenderBase<T>::SenderBase;
};

// The receiving side; dropping it refuses further sends and drops what is queued.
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

    // An item if one is queued, nothing if the channel is empty but open; "channel closed"
    // once every sender is gone and nothing is left.
    Result<std::optional<T>> try_recv() {
        if (!state_) {
            return fail("channel closed", ErrorKind::Closed);
        }
        std::lock_guard lock(state_->mutex);
        if (auto item = take_locked()) {
            return item;
        }
        if (state_->ended()) {
            return fail("channel closed", ErrorKind::Closed);
        }
        return std::optional<T>();
    }

    // Blocks the calling thread while the channel is empty; fails like `try_recv`.
    Result<T> blocking_recv() {
        if (!state_) {
            return fail("channel closed", ErrorKind::Closed);
        }
        std::unique_lock lock(state_->mutex);
        state_->item_ready.wait(lock, [&] { return !state_->items.empty() || state_->ended(); });
        if (auto item = take_locked()) {
            return std::move(*item);
        }
        return fail("channel closed", ErrorKind::Closed);
    }

    size_t size() const {
        if (!state_) {
            return 0;
        }
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

  private:
    std::optional<T> take_locked() {
        if (state_->items.empty()) {
            return std::nullopt;
        }
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        return item;
    }

    void release() {
        auto state = std::move(state_);
        if (!state) {
            return;
        }
        std::deque<T> dropped;
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        dropped.swap(state->items);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that holds at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(std::max<size_t>(capacity, 1));
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a limit.
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> make_unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<size_t>::max());
    return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvane::audio
