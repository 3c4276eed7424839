#include "common/runtime/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime/select.h"
#include "common/runtime/thread.h"
#include "common/runtime/wait_queue.h"
#include "common/test_overrides.h"

namespace quorvane {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kNotClosed = -1;

// Whether a stop signal came, and the exit status of the orderly stop once its close is
// done (`kNotClosed` before).
std::atomic<bool> stopping{false};
std::atomic<int> closed_status{kNotClosed};

// Ends the process with `number`'s default action; an exit code that tells the same where the
// signal is blocked on this thread.
[[noreturn]] void end_by_signal(int number) {
    ::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
    ::_exit(128 + number);
}

// The process's own ask to stop, which the waits for a stop signal watch beside the signals.
// Never destroyed: a thread may ask while the process exits.
struct StopAsk {
    std::mutex mutex;
    detail::WaitQueue waiters;
    bool asked = false;
};

const std::shared_ptr<StopAsk>& stop_ask() {
    static auto* ask = new std::shared_ptr<StopAsk>(std::make_shared<StopAsk>());
    return *ask;
}

// The signals back at their default action: a further signal ends the process at once.
void default_stop_signals() {
    for (int each : kStopSignals) {
        ::signal(each, SIG_DFL);
    }
}

asio::awaitable<int> next_stop_signal(asio::signal_set& signals) {
    std::error_code error;
    const int number =
        co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_return error ? 0 : number;
}

asio::awaitable<bool> process_asked_to_stop() {
    const std::shared_ptr<StopAsk>& ask = stop_ask();
    std::error_code error;
    co_await detail::async_wait_until(
        ask, ask->mutex, ask->waiters, [state = ask.get()] { return state->asked; },
        asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

}  // namespace

asio::awaitable<int> wait_for_stop_signal(std::chrono::milliseconds limit) {
    int number = 0;
    {
        asio::signal_set signals(co_await asio::this_coro::executor);
        for (int each : kStopSignals) {
            signals.add(each);
        }
        auto raced = co_await select(next_stop_signal(signals), process_asked_to_stop());
        if (raced.index() == 1) {
            if (!std::get<1>(raced)) {
                co_return 0;
            }
            default_stop_signals();
            co_return kStopAsked;
        }
        number = std::get<0>(raced);
        if (number == 0) {
            co_return 0;
        }
    }
    stopping.store(true);
    // The set is gone: a second signal meets its default action and ends the process at once.
    default_stop_signals();
    // The orderly close must not hang the process: whatever still runs after the limit is
    // left to end with it.
    spawn_thread("stop-deadline", [number, limit] {
        std::this_thread::sleep_for(limit);
        const int status = closed_status.load();
        if (status != kNotClosed) {
            // Nothing is flushed: the logs are written unbuffered, and a stream's lock may be
            // held by the thread that is late.
            ::_exit(status);
        }
        end_by_signal(number);
    }).detach();
    co_return number;
}

void ask_process_to_stop(int exit_code, std::chrono::milliseconds limit) {
    const std::shared_ptr<StopAsk>& ask = stop_ask();
    {
        std::lock_guard lock(ask->mutex);
        if (ask->asked) {
            return;
        }
        ask->asked = true;
        ask->waiters.wake_all();
    }
    spawn_thread("stop-deadline", [exit_code, limit] {
        std::this_thread::sleep_for(limit);
        std::fflush(nullptr);
        ::_exit(exit_code);
    }).detach();
}

void stop_closed_with_peers(int exit_status) {
    closed_status.store(exit_status);
}

void unwind_after_stop() {
    if (!stopping.load() || !test_overrides_active()) {
        return;
    }
    const char* value = std::getenv("QUORVANE_TEST_STOP_UNWINDING_MS");
    int ms = 0;
    if (value != nullptr &&
        std::from_chars(value, value + std::strlen(value), ms).ec == std::errc{} && ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace quorvane
