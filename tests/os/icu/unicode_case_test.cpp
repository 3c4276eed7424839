#include "os/icu/unicode_case.h"

#include <gtest/gtest.h>

namespace quorvane::os {
namespace {

TEST(LowerCase, MapsEveryScriptAndKeepsWhatHasNoCase) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ОФИС", "офис"},
        {"Главный Офис-2", "главный офис-2"},
        {"ЁЖ", "ёж"},
        {"ΟΔΟΣ", "οδος"},  // a capital sigma at the end of a word becomes the final form
        {"İ", "i\u0307"},  // one character becomes two
        {"123 456 789", "123 456 789"},
        {"Office-PC 7", "office-pc 7"},  // ASCII alone takes the short road
        {"", ""},
    };
    for (const auto& [text, lowered] : cases) {
        EXPECT_EQ(lower_case(text), lowered) << text;
    }
}

TEST(LowerCase, InvalidBytesBecomeTheReplacementCharacter) {
    EXPECT_EQ(lower_case("A\xff"
                         "B"),
              "a\xef\xbf\xbd"
              "b");
}

}  // namespace
}  // namespace quorvane::os
