// A monotonic clock that tests move by hand. Timers made from it wait for the
// clock, not for real time: moving the clock runs the handlers of the timers
// whose instant came, in the order of their instants, on their executors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include "common/runtime/timer_clock.h"

namespace quorvane::test {

class ManualClock final : public TimerClock {
  public:
    explicit ManualClock(MonotonicInstant start = MonotonicInstant(std::chrono::hours(1)))
        : schedule_(std::make_shared<Schedule>()) {
        schedule_->now = start.time_since_epoch().count();
    }

    MonotonicInstant now() const override {
        return MonotonicInstant(MonotonicInstant::duration(schedule_->now.load()));
    }
    void advance(std::chrono::nanoseconds by) { set(now() + by); }
    void set(MonotonicInstant instant) {
        schedule_->now = instant.time_since_epoch().count();
        schedule_->fire_until(instant);
    }
    // The earliest instant a timer waits for.
    std::optional<MonotonicInstant> next_deadline() const { return schedule_->next(); }

    std::unique_ptr<ClockTimer> make_timer(asio::any_io_executor executor) const override {
        return std::make_unique<Timer>(schedule_, std::move(executor));
    }

  private:
    using Handler = std::move_only_function<void(std::error_code)>;
    struct Wait {
        asio::any_io_executor executor;
        Handler handler;
    };
    using Key = std::pair<MonotonicInstant, uint64_t>;

    // The waits of all timers of one clock; timers may outlive the clock.
    struct Schedule {
        std::atomic<MonotonicInstant::rep> now{0};
        std::mutex mutex;
        std::map<Key, Wait> waits;
        uint64_t serial = 0;

        // An instant that came already runs the handler at once.
        std::optional<Key> add(MonotonicInstant deadline, Wait wait) {
            {
                std::lock_guard lock(mutex);
                if (deadline.time_since_epoch().count() > now.load()) {
                    const Key key{deadline, serial++};
                    waits.emplace(key, std::move(wait));
                    return key;
                }
            }
            run(std::move(wait), {});
            return std::nullopt;
        }
        // The handler of the wait, if it has not run yet.
        std::optional<Wait> remove(const Key& key) {
            std::lock_guard lock(mutex);
            auto found = waits.find(key);
            if (found == waits.end()) {
                return std::nullopt;
            }
            Wait removed = std::move(found->second);
            waits.erase(found);
            return removed;
        }
        void fire_until(MonotonicInstant instant) {
            for (;;) {
                std::optional<Wait> due;
                {
                    std::lock_guard lock(mutex);
                    if (waits.empty() || waits.begin()->first.first > instant) {
                        return;
                    }
                    due = std::move(waits.begin()->second);
                    waits.erase(waits.begin());
                }
                run(std::move(*due), {});
            }
        }
        std::optional<MonotonicInstant> next() {
            std::lock_guard lock(mutex);
            if (waits.empty()) {
                return std::nullopt;
            }
            return waits.begin()->first.first;
        }
        static void run(Wait wait, std::error_code outcome) {
            asio::post(wait.executor, [handler = std::move(wait.handler), outcome]() mutable {
                handler(outcome);
            });
        }
    };

    class Timer final : public ClockTimer {
      public:
        Timer(std::shared_ptr<Schedule> schedule, asio::any_io_executor executor)
            : schedule_(std::move(schedule)), executor_(std::move(executor)) {}
        // A timer that goes away drops its handler without running it: its
        // owner, and maybe the executor, are going away too.
        ~Timer() override {
            if (key_) {
                (void)schedule_->remove(*key_);
            }
        }

        void wait_until(MonotonicInstant deadline, Handler handler) override {
            cancel();
            std::lock_guard lock(mutex_);
            key_ = schedule_->add(deadline, Wait{executor_, std::move(handler)});
        }
        void cancel() override {
            std::optional<Key> key;
            {
                std::lock_guard lock(mutex_);
                key = std::exchange(key_, std::nullopt);
            }
            if (!key) {
                return;
            }
            if (auto wait = schedule_->remove(*key)) {
                Schedule::run(std::move(*wait), asio::error::operation_aborted);
            }
        }

      private:
        std::shared_ptr<Schedule> schedule_;
        asio::any_io_executor executor_;
        std::mutex mutex_;
        std::optional<Key> key_;
    };

    std::shared_ptr<Schedule> schedule_;
};

}  // namespace quorvane::test
