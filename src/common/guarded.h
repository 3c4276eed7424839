// A value that can only be reached with its lock held: `guarded.lock()` gives a handle that
// holds the mutex as long as it lives and reaches the value through -> and *. The shared
// variant gives readers a shared lock and writers an exclusive one.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quorvane {

template <class T, class Lock>
class LockedRef {
  public:
    LockedRef(T& value, Lock lock) : value_(&value), lock_(std::move(lock)) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

  private:
    T* value_;
    Lock lock_;
};

template <class T>
class Guarded {
  public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    LockedRef<T, std::unique_lock<std::mutex>> lock() { return {value_, std::unique_lock(mutex_)}; }
    LockedRef<const T, std::unique_lock<std::mutex>> lock() const {
        return {value_, std::unique_lock(mutex_)};
    }

  private:
    mutable std::mutex mutex_;
    T value_;
};

template <class T>
class SharedGuarded {
  public:
    template <class... Args>
    explicit SharedGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    SharedGuarded(const SharedGuarded&) = delete;
    SharedGuarded& operator=(const SharedGuarded&) = delete;

    LockedRef<const T, std::shared_lock<std::shared_mutex>> read() const {
        return {value_, std::shared_lock(mutex_)};
    }
    LockedRef<T, std::unique_lock<std::shared_mutex>> write() {
        return {value_, std::unique_lock(mutex_)};
    }
    // A copy taken under the read lock.
    T copy() const { return *read(); }

  private:
    mutable std::shared_mutex mutex_;
    T value_;
};

}  // namespace quorvane
