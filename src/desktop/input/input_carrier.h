// The host's input is carried out on a thread of its own, never on a session's loop: an
// injector that waits (for room on a burst's full queue, for a broker whose X server does not
// answer) holds up this thread alone, not the sessions' pictures, sound or other viewers.
// What waits for it is bounded: past kCarriedInputLimit events, a press, move, wheel or
// character is dropped and counted; a release always goes, so that nothing stays held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/counted_log.h"
#include "desktop/input/input_injector.h"

namespace quorvane::input {

// Events that may wait for the injector at once: a second of the fastest pointer a viewer
// sends, twice over.
inline constexpr size_t kCarriedInputLimit = 2048;

// Where a viewer's input is aimed: the monitor's rectangle and whose picture it is.
struct InputAim {
    // Implicit: a bare rectangle is a monitor of this host's own display.
    InputAim(const TargetRect& rect = {},  // NOLINT(google-explicit-constructor)
             InputScreen screen = InputScreen::OwnDisplay)
        : rect(rect), screen(screen) {}
    TargetRect rect;
    InputScreen screen = InputScreen::OwnDisplay;
    bool operator==(const InputAim&) const = default;
};

class InputCarrier {
  public:
    explicit InputCarrier(InputInjectorOptions options);
    // Carries out what is queued, then drops the injector (which lets go of what it holds).
    ~InputCarrier();
    InputCarrier(const InputCarrier&) = delete;
    InputCarrier& operator=(const InputCarrier&) = delete;

    // Queues `event` at `aim`; false, and counted, when the queue is full and the event need
    // not go (`must`: a release of something held).
    bool carry(const InputAim& aim, const InputEvent& event, bool must);
    // Runs `job` with the injector after everything queued; its answer comes through the
    // future, which only a caller that may block waits on.
    template <class R>
    std::shared_future<R> ask(std::function<R(InputInjector&)> job) {
        auto promise = std::make_shared<std::promise<R>>();
        std::shared_future<R> answer = promise->get_future().share();
        queue([promise, job = std::move(job)](InputInjector& injector) {
            promise->set_value(job(injector));
        });
        return answer;
    }
    // The next event gets a fresh injector; this one goes once what is queued for it is carried
    // out, letting go of what it holds.
    void drop_injector();
    // Waits until everything queued so far is carried out.
    void wait_carried();
    // The injector events go to now; none before the first and after drop_injector.
    InputInjector* injector();
    // The same, made when there is none, for a job that may wait long and so runs aside of
    // the carrier's thread.
    std::shared_ptr<InputInjector> shared_injector();
    // Events dropped because the queue was full.
    uint64_t dropped() const;

  private:
    using Job = std::function<void()>;
    void queue(std::function<void(InputInjector&)> job);
    std::shared_ptr<InputInjector> injector_locked();
    void run();

    InputInjectorOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    // Events in `jobs_` that count against the limit.
    size_t queued_events_ = 0;
    bool running_job_ = false;
    bool stopping_ = false;
    uint64_t dropped_ = 0;
    CountedLog dropped_log_{kInputLogTarget, "отброшен ввод: очередь ввода полна, событий"};
    std::shared_ptr<InputInjector> injector_;
    // Last: started once everything above is built.
    std::thread thread_;
};

}  // namespace quorvane::input
