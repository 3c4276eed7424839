// The stop signals, and a process's ask to stop itself, in a child process whose orderly close
// never finishes: the process still ends once its limit has passed, and a (further) signal ends
// it at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "common/runtime/runtime.h"
#include "common/runtime/stop_signal.h"
#include "common/runtime/task.h"
#include "common/runtime/yield.h"

#include <asio/this_coro.hpp>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// A child that waits for a stop signal with `limit`, tells its number and then hangs, as a
// close that never ends would. It tells "ready" (0) once the signals are its own. With
// `ask_with`, a plain thread of it then asks the process to stop with that exit code, and the
// child tells what a second wait, begun after the ask, gives.
class HangingChild {
  public:
    explicit HangingChild(std::chrono::milliseconds limit,
                          std::optional<int> ask_with = std::nullopt) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            run(fds[1], limit, ask_with);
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
    // The signal that ended the child, once it has ended (0 for an exit).
    std::optional<int> ending_signal(std::chrono::seconds patience) {
        const auto end = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    // The exit code of a child that ended by itself (after ending_signal gave 0).
    int exit_code() const { return exit_code_; }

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
    [[noreturn]] static void run(int to_parent, std::chrono::milliseconds limit,
                                 std::optional<int> ask_with) {
        Runtime runtime(RuntimeFlavor::CurrentThread);
        tell(to_parent, runtime.block_on(wait(to_parent, limit, ask_with)).value_or(-1));
        if (ask_with) {
            tell(to_parent, runtime.block_on(wait_for_stop_signal(limit)).value_or(-1));
        }
        for (;;) {
            ::pause();
        }
    }

    pid_t pid_ = -1;
    int from_child_ = -1;
    bool ended_ = false;
    int exit_code_ = -1;
};

TEST(StopSignal, AProcessWhoseCloseHangsEndsOnceItsLimitHasPassed) {
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        HangingChild child(200ms);
        ASSERT_EQ(child.told(), 0);
        child.send(number);
        EXPECT_EQ(child.told(), number);
        EXPECT_EQ(child.ending_signal(30s), number);
    }
}

TEST(StopSignal, ASecondSignalEndsTheProcessAtOnce) {
    HangingChild child(std::chrono::hours(1));
    ASSERT_EQ(child.told(), 0);
    child.send(SIGTERM);
    ASSERT_EQ(child.told(), SIGTERM);
    child.send(SIGINT);
    EXPECT_EQ(child.ending_signal(30s), SIGINT);
}

TEST(StopSignal, AProcessThatAsksItselfToStopEndsWithItsCodeOnceItsLimitHasPassed) {
    HangingChild child(200ms, 7);
    ASSERT_EQ(child.told(), 0);
    EXPECT_EQ(child.told(), kStopAsked);
    EXPECT_EQ(child.told(), kStopAsked);  // a wait begun after the ask ends at once
    EXPECT_EQ(child.ending_signal(30s), 0);
    EXPECT_EQ(child.exit_code(), 7);
}

TEST(StopSignal, AStopSignalAfterTheAskEndsTheProcessAtOnce) {
    HangingChild child(std::chrono::hours(1), 0);
    ASSERT_EQ(child.told(), 0);
    ASSERT_EQ(child.told(), kStopAsked);
    ASSERT_EQ(child.told(), kStopAsked);
    child.send(SIGTERM);
    EXPECT_EQ(child.ending_signal(30s), SIGTERM);
}

}  // namespace
}  // namespace quorvane
