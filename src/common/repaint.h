// How background work asks the main window for a new frame: a shared,
// thread-safe callable. A default one does nothing (the console host, the
// self-test and the system host have no window).
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace quorvane {

class RepaintNotifier {
  public:
    RepaintNotifier() = default;
    explicit RepaintNotifier(std::function<void()> request)
        : request_(std::make_shared<const std::function<void()>>(std::move(request))) {}

    void operator()() const {
        if (request_ && *request_) {
            (*request_)();
        }
    }

  private:
    std::shared_ptr<const std::function<void()>> request_;
};

}  // namespace quorvane
