// A viewer's request whose answer the host waits for off the session's loop (Ctrl+Alt+Del, a
// restart), so that the session keeps reading its viewer (input, acknowledged frames)
// meanwhile and the answer goes to the viewer when it comes.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "common/error.h"
#include "common/runtime/blocking.h"
#include "common/runtime/errors.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "common/runtime/yield.h"
#include "desktop/input/input_carrier.h"

namespace quorvane::host {

// How often a blocking wait looks whether anyone still waits for its answer.
inline constexpr std::chrono::milliseconds kAnswerLook{50};

// The host input's answer to `asked`, once it comes; none when `stop` is asked first.
template <class T>
std::optional<T> wait_for_asked(const std::shared_future<T>& asked, const std::stop_token& stop) {
    while (asked.wait_for(kAnswerLook) != std::future_status::ready) {
        if (stop.stop_requested()) {
            return std::nullopt;
        }
    }
    return asked.get();
}

// The one request of a kind under way in a session, and at most one more the viewer asked
// meanwhile: that one is asked once the first one's answer is taken, so no request is lost and
// repeats do not pile up. Dropped (the session ends), it stops the wait at its next look, and
// the answer goes nowhere.
template <class Answer>
class AnswerWait {
  public:
    // Blocks until the answer, or until its stop is asked (then gives anything).
    using Wait = std::function<Answer(std::stop_token)>;

    // `lost`: the answer when the wait itself could not run.
    explicit AnswerWait(Answer lost) : lost_(lost) {}
    ~AnswerWait() { stop_.request_stop(); }
    AnswerWait(const AnswerWait&) = delete;
    AnswerWait& operator=(const AnswerWait&) = delete;

    // Asks through `ask` (on the loop, quick: it hands the request to the host's input and
    // gives the blocking Wait) and starts waiting for the answer; while one is under way, keeps
    // `aim` for later instead and gives false.
    template <class Ask>
    bool start(const asio::any_io_executor& executor, const input::InputAim& aim, Ask&& ask) {
        if (task_) {
            kept_ = aim;
            return false;
        }
        task_ =
            spawn(executor, wait_off_loop(std::forward<Ask>(ask)(aim), stop_.get_token(), lost_));
        return true;
    }
    // The answer, once it comes; never ends while none is under way. A cancelled wait fails
    // and takes nothing: the answer stays for the next.
    asio::awaitable<Result<Answer>> answer() {
        if (!task_) {
            auto slept = co_await sleep_until(std::chrono::steady_clock::time_point::max());
            (void)slept;
            co_return fail(task_cancelled());
        }
        auto joined = co_await task_.join();
        auto cancel = co_await asio::this_coro::cancellation_state;
        if (!joined && detail::is_cancelled(cancel)) {
            co_return fail(task_cancelled());  // this wait ended; the answer stays for the next
        }
        task_ = {};
        co_return joined ? *joined : lost_;
    }
    // Once an answer is taken: the aim of the request kept meanwhile, if any, now to be started.
    std::optional<input::InputAim> take_kept() { return std::exchange(kept_, std::nullopt); }

  private:
    // Static: it may outlive this object until its task is stopped.
    static asio::awaitable<Answer> wait_off_loop(Wait wait, std::stop_token stop, Answer lost) {
        // Off the loops, without the host's input held.
        auto blocking = [wait = std::move(wait), stop = std::move(stop)] { return wait(stop); };
        const auto answered = co_await spawn_blocking(std::move(blocking));
        co_return answered ? *answered : lost;
    }

    Answer lost_;
    std::stop_source stop_;
    TaskHandle<Answer> task_;
    std::optional<input::InputAim> kept_;
};

}  // namespace quorvane::host
