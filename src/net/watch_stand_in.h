// A latest-value channel with the shape of the runtime's watch (make_watch, WatchSender,
// WatchReceiver), for the registry's permission updates until the shared runtime is in.
// Only the synchronous half: sending never blocks, a reader copies the latest value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvane_net::stand_in {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    T value;
    uint64_t version = 0;
};
}  // namespace detail

template <class T>
class WatchReceiver {
  public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)) {}

    // A copy of the latest value; it does not count as seen.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // A copy of the latest value, which now counts as seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    // Whether a value this reader has not seen is there.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

  private:
    std::shared_ptr<detail::WatchState<T>> state_;
    uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
  public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    // Stores a new value whether or not anyone reads it; gives the old one.
    T send_replace(T value) {
        std::lock_guard lock(state_->mutex);
        T old = std::exchange(state_->value, std::move(value));
        ++state_->version;
        return old;
    }
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

  private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchReceiver<T> receiver(state);
    return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace quorvane_net::stand_in
