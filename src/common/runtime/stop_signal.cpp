#include "common/runtime/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime/thread.h"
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

}  // namespace

asio::awaitable<int> wait_for_stop_signal(std::chrono::milliseconds limit) {
    int number = 0;
    {
        asio::signal_set signals(co_await asio::this_coro::executor);
        for (int each : kStopSignals) {
            signals.add(each);
        }
        std::error_code error;
        number = co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            co_return 0;
        }
    }
    stopping.store(true);
    // The set is gone: a second signal meets its default action and ends the process at once.
    for (int each : kStopSignals) {
        ::signal(each, SIG_DFL);
    }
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
