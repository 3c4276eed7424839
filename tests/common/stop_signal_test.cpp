// The stop signals, and a process's ask to stop itself, in a child process whose orderly stop
// never finishes: the process still ends once its limit has passed, and a (further) signal ends
// it at once. How the limit ends it after a signal follows the close, not the clock: one whose
// close was done ends as a quick stop does.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/runtime/runtime.h"
#include "common/runtime/stop_signal.h"
#include "common/runtime/task.h"
#include "common/runtime/yield.h"

#include <asio/this_coro.hpp>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// What the child does once it has told the signal's number.
enum class AfterStop {
    Hang,           // a close that never ends
    CloseThenHang,  // the peers told, then an unwinding slower than any limit
    CloseThenEnd,   // the peers told, then a quick unwinding: it ends by itself
};

// A child that waits for a stop signal with `limit`, tells its number and then goes on as
// `after` says. It tells "ready" (0) once the signals are its own. With `ask_with`, a plain
// thread of it then asks the process to stop with that exit code, and the child tells what a
// second wait, begun after the ask, gives.
class HangingChild {
  public:
    explicit HangingChild(std::chrono::milliseconds limit, AfterStop after = AfterStop::Hang,
                          std::optional<int> ask_with = std::nullopt) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            run(fds[1], limit, after, ask_with);
        }
        ::close(fds[1]);
        from_child_ = fds[0];
    }
    ~HangingChild() {
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(from_child_);
    }

    // The next number the child tells; nothing when it ended first.
    std::optional<int> told() {
        int number = 0;
        if (::read(from_child_, &number, sizeof number) != sizeof number) {
            return std::nullopt;
        }
        return number;
    }
    void send(int number) { ::kill(pid_, number); }
    // How the child ended ("signal N" or "exit N"), once it has.
    std::optional<std::string> ending(std::chrono::seconds patience) {
        const auto end = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                           : "exit " + std::to_string(WEXITSTATUS(status));
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

  private:
    static void tell(int to_parent, int number) {
        (void)!::write(to_parent, &number, sizeof number);
    }
    static asio::awaitable<void> tell_ready(int to_parent, std::chrono::milliseconds limit,
                                            std::optional<int> ask_with) {
        // The wait beside this task runs up to its signals first.
        (void)co_await yield_now();
        tell(to_parent, 0);
        if (ask_with) {
            std::thread([&] { ask_process_to_stop(*ask_with, limit); }).join();
        }
    }
    static asio::awaitable<int> wait(int to_parent, std::chrono::milliseconds limit,
                                     std::optional<int> ask_with) {
        auto ready =
            spawn(co_await asio::this_coro::executor, tell_ready(to_parent, limit, ask_with));
        co_return co_await wait_for_stop_signal(limit);
    }
    [[noreturn]] static void run(int to_parent, std::chrono::milliseconds limit, AfterStop after,
                                 std::optional<int> ask_with) {
        Runtime runtime(RuntimeFlavor::CurrentThread);
        tell(to_parent, runtime.block_on(wait(to_parent, limit, ask_with)).value_or(-1));
        if (ask_with) {
            tell(to_parent, runtime.block_on(wait_for_stop_signal(limit)).value_or(-1));
        }
        if (after != AfterStop::Hang) {
            stop_closed_with_peers();
        }
        if (after == AfterStop::CloseThenEnd) {
            ::_exit(0);
        }
        for (;;) {
            ::pause();
        }
    }

    pid_t pid_ = -1;
    int from_child_ = -1;
    bool ended_ = false;
};

TEST(StopSignal, AProcessWhoseCloseHangsEndsByTheSignalOnceItsLimitHasPassed) {
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        HangingChild child(200ms);
        ASSERT_EQ(child.told(), 0);
        child.send(number);
        EXPECT_EQ(child.told(), number);
        EXPECT_EQ(child.ending(30s), "signal " + std::to_string(number));
    }
}

// Whether the unwinding after the close beats the limit is a matter of the machine's load:
// the parent sees the same clean stop either way.
TEST(StopSignal, AClosedStopEndsWithTheSameStatusWhetherItsUnwindingIsQuickOrSlow) {
    for (AfterStop after : {AfterStop::CloseThenEnd, AfterStop::CloseThenHang}) {
        for (int number : {SIGINT, SIGTERM, SIGHUP}) {
            HangingChild child(200ms, after);
            ASSERT_EQ(child.told(), 0);
            child.send(number);
            EXPECT_EQ(child.told(), number);
            EXPECT_EQ(child.ending(30s), "exit 0") << static_cast<int>(after) << " " << number;
        }
    }
}

TEST(StopSignal, ASecondSignalEndsTheProcessAtOnce) {
    for (AfterStop after : {AfterStop::Hang, AfterStop::CloseThenHang}) {
        HangingChild child(std::chrono::hours(1), after);
        ASSERT_EQ(child.told(), 0);
        child.send(SIGTERM);
        ASSERT_EQ(child.told(), SIGTERM);
        child.send(SIGINT);
        EXPECT_EQ(child.ending(30s), "signal " + std::to_string(SIGINT));
    }
}

TEST(StopSignal, AProcessThatAsksItselfToStopEndsWithItsCodeOnceItsLimitHasPassed) {
    HangingChild child(200ms, AfterStop::Hang, 7);
    ASSERT_EQ(child.told(), 0);
    EXPECT_EQ(child.told(), kStopAsked);
    EXPECT_EQ(child.told(), kStopAsked);  // a wait begun after the ask ends at once
    EXPECT_EQ(child.ending(30s), "exit 7");
}

TEST(StopSignal, AStopSignalAfterTheAskEndsTheProcessAtOnce) {
    HangingChild child(std::chrono::hours(1), AfterStop::Hang, 0);
    ASSERT_EQ(child.told(), 0);
    ASSERT_EQ(child.told(), kStopAsked);
    ASSERT_EQ(child.told(), kStopAsked);
    child.send(SIGTERM);
    EXPECT_EQ(child.ending(30s), "signal " + std::to_string(SIGTERM));
}

}  // namespace
}  // namespace quorvane
