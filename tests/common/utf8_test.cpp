#include "common/utf8.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(Utf8CharCount, CountsCharactersNotBytes) {
    struct Case {
        std::string_view text;
        size_t count;
    };
    const Case cases[] = {
        {"", 0},          {"abc", 3},
        {"пароль7", 7},   {"\xF0\x9F\x98\x80x", 2},  // one character of four bytes
        {"a\xFF\xFE", 3},                            // each stray byte counts alone
        {"\xE2\x82", 2},                             // a cut sequence: its bytes count alone
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_char_count(c.text), c.count) << c.text;
    }
}

}  // namespace
}  // namespace quorvane
