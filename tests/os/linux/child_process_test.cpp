// Child processes: what they inherit, a large output read while they run, and how their end
// is reported.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/runtime/runtime.h"
#include "common/unique_fd.h"
#include "os/linux/child_process.h"

namespace quorvane::os {
namespace {

Result<ChildOutput> run_shell(const std::string& command) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    return runtime.block_on(run_child_for_output("/bin/sh", {"sh", "-c", command}));
}

TEST(ChildProcess, InheritsOnlyNullInputAndErrorAndTheOutputPipe) {
    // A descriptor of ours without close-on-exec must not reach the child.
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(stray);
    const std::string fd = std::to_string(stray.get());
    auto child = run_shell("readlink /proc/self/fd/0 /proc/self/fd/2; test -e /proc/self/fd/" + fd +
                           " && echo leaked; echo to-stderr >&2; exit 3");
    ASSERT_TRUE(child) << child.error().full();
    EXPECT_EQ(child->exit_code, 3);
    EXPECT_EQ(child->output, "/dev/null\n/dev/null\n");
}

TEST(ChildProcess, OutputLargerThanThePipeIsReadWhileTheChildRuns) {
    auto child = run_shell("head -c 3000000 /dev/zero");
    ASSERT_TRUE(child) << child.error().full();
    EXPECT_EQ(child->exit_code, 0);
    EXPECT_EQ(child->output, std::string(3000000, '\0'));
}

TEST(ChildProcess, AChildEndedByASignalHasNoExitCode) {
    auto child = run_shell("printf partial; kill -TERM $$");
    ASSERT_TRUE(child) << child.error().full();
    EXPECT_EQ(child->exit_code, std::nullopt);
    EXPECT_EQ(child->output, "partial");
}

}  // namespace
}  // namespace quorvane::os
