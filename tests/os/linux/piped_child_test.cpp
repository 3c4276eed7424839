// A child that talks through its standard input and output: what it gets, what it keeps.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/write_all.h"
#include "os/linux/child_process.h"

namespace quorvane::os {
namespace {

std::string read_all(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(count));
    }
    return text;
}

TEST(PipedChild, ReadsItsInputAndInheritsOnlyItsOwnPipes) {
    // A descriptor of ours without close-on-exec must not reach the child.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    auto child = PipedChild::spawn(
        "/bin/sh", {"sh", "-c", "read line; echo \"got $line\"; ls /proc/self/fd; exit 3"});
    ::close(stray);
    ASSERT_TRUE(child) << child.error().full();
    UniqueFd input = child->take_input();
    UniqueFd output = child->take_output();
    ASSERT_TRUE(write_all(input.get(), "secret\n"));
    input.reset();
    const std::string text = read_all(output.get());
    auto exit = child->wait_exit();
    ASSERT_TRUE(exit) << exit.error().full();
    EXPECT_EQ(*exit, 3);
    EXPECT_TRUE(text.starts_with("got secret\n")) << text;
    // 0, 1 and 2, and the one `ls` opens to list them.
    EXPECT_EQ(text.substr(text.find('\n') + 1), "0\n1\n2\n3\n") << text;
}

TEST(PipedChild, ASignalGivesNoExitCode) {
    auto child = PipedChild::spawn("/bin/sh", {"sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(child) << child.error().full();
    auto exit = child->wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, std::nullopt);
}

TEST(PipedChild, AMissingProgramFailsToStart) {
    EXPECT_FALSE(PipedChild::spawn("/nonexistent/program", {"program"}));
}

}  // namespace
}  // namespace quorvane::os
