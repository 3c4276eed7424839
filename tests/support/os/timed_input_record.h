// A recording injector for input that may be carried out on another thread (a host's watch
// over its broker): every event with the instant it was injected, readable while injection
// goes on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "os/input_local.h"

namespace quorvane::test {

struct TimedInput {
    quorvane::proto::InputEvent event;
    std::chrono::steady_clock::time_point at;
};

class TimedInputRecord {
  public:
    std::vector<TimedInput> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    void add(const quorvane::proto::InputEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back({event, std::chrono::steady_clock::now()});
    }

  private:
    mutable std::mutex mutex_;
    std::vector<TimedInput> events_;
};

// A factory of injectors writing into `record`, in the shape InputInjectorOptions takes.
inline std::function<Result<std::unique_ptr<os::LocalInput>>()> timed_input_factory(
    std::shared_ptr<TimedInputRecord> record) {
    class Recorder final : public os::LocalInput {
      public:
        explicit Recorder(std::shared_ptr<TimedInputRecord> record) : record_(std::move(record)) {}
        Status inject(const quorvane::proto::InputEvent& event, const os::TargetRect&) override {
            record_->add(event);
            return {};
        }

      private:
        std::shared_ptr<TimedInputRecord> record_;
    };
    return [record = std::move(record)]() -> Result<std::unique_ptr<os::LocalInput>> {
        return std::unique_ptr<os::LocalInput>(std::make_unique<Recorder>(record));
    };
}

}  // namespace quorvane::test
