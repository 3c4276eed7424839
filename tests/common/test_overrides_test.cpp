/*
 * Runs a table of build flags and executable paths through the decision on test overrides, then
 * asks the same about the running test process. A yes takes both a build made with them and a
 * known path outside the installed one.
 */
#include "common/test_overrides.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(TestOverrides, NeverForTheInstalledServiceNorForAReleaseBuild) {
    struct Case {
        bool built_with;
        std::string_view executable;
        bool allowed;
    };
    // The second row has the installed path below another root and is still allowed, so searching
    // for that path anywhere in the text would be wrong. The " (deleted)" and ".previous" rows are
    // refused, so an exact comparison would not do either.
    for (const Case c : {
             Case{true, "/work/build/src/quorvane", true},
             Case{true, "/tmp/test-root/opt/quorvane/quorvane-service", true},
             Case{true, "/opt/quorvane/quorvane-service", false},
             Case{true, "/opt/quorvane/quorvane-service (deleted)", false},
             Case{true, "/opt/quorvane/quorvane-service.previous", false},
             Case{true, "", false},
             Case{false, "/work/build/src/quorvane", false},
         }) {
        EXPECT_EQ(test_overrides_allowed(c.built_with, c.executable), c.allowed) << c.executable;
    }
    // The tests themselves run from the build tree of a build made with them.
    EXPECT_TRUE(test_overrides_active());
}

}  // namespace
}  // namespace quorvane
