/*
 * Checks same_display against a table of name pairs, asking about each pair in both orders because
 * the answer must not depend on which name comes first.
 */
#include "os/display_name.h"

#include <gtest/gtest.h>

namespace quorvane::os {
namespace {

TEST(DisplayName, OnlyNamesOfOneDisplayAndScreenAreTheSame) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // A missing screen number means screen 0, and "unix" names the local display just as an empty
    // host does. A malformed name equals nothing, not even itself.
    const Case cases[] = {
        {":0", ":0", true},
        {":0", ":0.0", true},
        {":0", "unix:0", true},
        {"localhost:10.0", "localhost:10", true},
        {":0", ":1", false},
        {":0", ":0.1", false},
        {":0", "localhost:0", false},  // over TCP: another road, perhaps another machine
        {":0", "", false},
        {"", "", false},  // none is no display at all
        {":x", ":x", false},
        {":0 ", ":0", false},
        {":0.", ":0", false},
        {":0.0.0", ":0.0.0", false},
        {"host::0", "host::0", false},
        {":99999999999", ":99999999999", false},
        {"\n:0", ":0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_display(c.a, c.b), c.same) << "«" << c.a << "» «" << c.b << "»";
        EXPECT_EQ(same_display(c.b, c.a), c.same) << "«" << c.b << "» «" << c.a << "»";
    }
}

}  // namespace
}  // namespace quorvane::os
