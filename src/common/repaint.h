// How background work asks the main window for a new frame: a shared, thread-safe callable.
// Copies share one request. An empty one does nothing (the console host, the self-test and
// the system host have no window).
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace quorvane {

class RepaintNotifier {
  public:
    RepaintNotifier() = default;
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, RepaintNotifier> && std::invocable<F&>)
        RepaintNotifier(F&& request)  // NOLINT(google-explicit-constructor): any callable will do
        : request_(std::make_shared<const std::function<void()>>(std::forward<F>(request))) {}

    void operator()() const {
        if (request_ && *request_) {
            (*request_)();
        }
    }
    // Whether calling it can reach a window.
    explicit operator bool() const { return request_ && *request_; }

  private:
    std::shared_ptr<const std::function<void()>> request_;
};

}  // namespace quorvane
