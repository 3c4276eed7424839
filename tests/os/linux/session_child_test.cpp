/*
 * Starts real shell and sleep processes and checks what they inherit, how their exit code comes
 * back and how they are stopped. Pipes carry the children's reports and tell the test when a child
 * is ready.
 */
#include "os/linux/session_child.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvane::os {
namespace {

using namespace std::chrono_literals;

// Ends when no write end is left open, so the caller must close its own copy first.
std::string read_all(int fd) {
    std::string out;
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

TEST(SessionChild, StartsInASessionOfItsOwnWithOnlyTheGivenEnvironmentAndDescriptor) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // A descriptor of ours that must not reach the child.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    // Field 6 of the stat line is the session id; equal to the child's pid, it proves the child
    // leads its own session.
    auto child = SessionChild::spawn(
        "/bin/sh",
        {"sh", "-c",
         "printf '%s|%s|%s|' \"$DISPLAY\" \"$HOME\" \"$(cut -d' ' -f6 /proc/$$/stat)\" >&3; "
         "ls /proc/$$/fd | tr '\\n' ' ' >&3"},
        {"DISPLAY=:7", "PATH=/usr/bin:/bin"}, pipe_fds[1]);
    ::close(pipe_fds[1]);
    ::close(stray);
    ASSERT_TRUE(child) << child.error().full();
    const std::string report = read_all(pipe_fds[0]);
    ::close(pipe_fds[0]);
    EXPECT_EQ(report, fmt::format(":7||{}|0 1 2 3 ", child->pid()));
    EXPECT_TRUE(child->stop());
    EXPECT_FALSE(child->running());
}

TEST(SessionChild, GivesTheExitCodeOnceItEnded) {
    auto child = SessionChild::spawn("/bin/sh", {"sh", "-c", "exit 7"}, {});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_exit(60s), 7);
    EXPECT_FALSE(child->running());
    auto sleeper = SessionChild::spawn("/bin/sleep", {"sleep", "60"}, {});
    ASSERT_TRUE(sleeper);
    EXPECT_FALSE(sleeper->wait_exit(10ms));
}

TEST(SessionChild, StopAsksFirstThenEndsItAnyway) {
    auto polite = SessionChild::spawn("/bin/sleep", {"sleep", "60"}, {});
    ASSERT_TRUE(polite);
    EXPECT_TRUE(polite->running());
    EXPECT_TRUE(polite->stop(10s));

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // The ignored TERM passes to each sleep too, so only force ends this one.
    auto stubborn = SessionChild::spawn(
        "/bin/sh", {"sh", "-c", "trap '' TERM; echo >&3; while :; do sleep 1; done"}, {}, ready[1]);
    ::close(ready[1]);
    ASSERT_TRUE(stubborn);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // its trap is in place
    ::close(ready[0]);
    EXPECT_FALSE(stubborn->stop(200ms));
    EXPECT_FALSE(stubborn->running());
    // Signal 0 only asks whether the pid exists; a zombie still would, so failure means the child
    // was reaped.
    EXPECT_NE(::kill(stubborn->pid(), 0), 0);
}

}  // namespace
}  // namespace quorvane::os
