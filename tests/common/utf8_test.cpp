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

TEST(ToValidUtf8, ReplacesEachStrayByteAndKeepsValidText) {
    EXPECT_EQ(to_valid_utf8("Привет, world \xF0\x9F\x98\x80"), "Привет, world \xF0\x9F\x98\x80");
    EXPECT_EQ(to_valid_utf8("a\xFF"
                            "b"),
              "a\uFFFD"
              "b");
    // A cut sequence and a surrogate: one replacement per byte that does not fit.
    EXPECT_EQ(to_valid_utf8("\xE2\x82"), "\uFFFD\uFFFD");
    EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(to_valid_utf8(std::string_view("a\0b", 3)), std::string_view("a\0b", 3));
}

}  // namespace
}  // namespace quorvane
