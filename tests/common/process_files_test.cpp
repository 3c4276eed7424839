// What the fixtures read of /proc while processes come and go: a process that ends between
// the opening of its file and the reading of it gives nothing, never a failure (a stream
// threw "No such process" there), and a process that runs is found with its parent and its
// command line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/unique_fd.h"
#include "support/fixture_process.h"
#include "support/process_tree.h"

namespace quorvane::test {
namespace {

TEST(ProcessFiles, AProcessIsFoundWithItsParentAndCommandLine) {
    const pid_t child = start_fixture_process({.argv = {"sleep", "600"}});
    ASSERT_GT(child, 0);
    const auto running = running_processes();
    EXPECT_NE(std::find(running.begin(), running.end(), child), running.end());
    EXPECT_EQ(parent_of(child), ::getpid());
    EXPECT_EQ(process_file(child, "cmdline"), std::string("sleep\0"
                                                          "600\0",
                                                          10));
    end_fixture_process(child, false, SIGKILL);
}

TEST(ProcessFiles, AProcessThatEndsWhileItsFilesAreReadGivesNothing) {
    const pid_t child = start_fixture_process({.argv = {"sleep", "600"}});
    ASSERT_GT(child, 0);
    const std::string folder = "/proc/" + std::to_string(child) + "/";
    std::vector<UniqueFd> opened;
    for (const char* name : {"stat", "cmdline", "status"}) {
        opened.emplace_back(::open((folder + name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(opened.back()) << name;
    }
    // Ended and collected between the opening and the reading.
    end_fixture_process(child, false, SIGKILL);
    for (const auto& file : opened) {
        EXPECT_EQ(read_process_file(file.get()), std::nullopt);
    }
    EXPECT_EQ(process_file(child, "stat"), std::nullopt);
    EXPECT_EQ(parent_of(child), std::nullopt);
}

}  // namespace
}  // namespace quorvane::test
