#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/hex.h"
#include "common/white_space.h"

namespace quorvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(HexString, TwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(hex_string(Bytes{0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(hex_string(Bytes{}), "");
    EXPECT_EQ(hex_string(Bytes{0xFF, 0x0F, 0xF0}), "ff0ff0");
}

TEST(DecodeHex, PairsOfDigitsInEitherCase) {
    struct Case {
        std::string_view text;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"   ", Bytes{}},
        {"abc", std::nullopt},
        {"0A1b", Bytes{0x0A, 0x1B}},
        {" 0a ", Bytes{0x0A}},
        {"\u00a00a\u3000\n", Bytes{0x0A}},  // Unicode white space around
        {"0a 1b", std::nullopt},            // white space inside is no digit
        {"0aжж", std::nullopt},             // Cyrillic: 2 bytes each, not hexadecimal
        {"0\xd0", std::nullopt},
        {"+a22", Bytes{0x0A, 0x22}},  // "+" and one digit count as that digit
        {"a+", std::nullopt},
        {"++", std::nullopt},
        {"-1", std::nullopt},
        {"0g", std::nullopt},
        {"00ab10", Bytes{0x00, 0xAB, 0x10}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_hex(c.text), c.bytes) << c.text;
    }
    const Bytes all = [] {
        Bytes b;
        for (int i = 0; i < 256; ++i) {
            b.push_back(static_cast<uint8_t>(i));
        }
        return b;
    }();
    EXPECT_EQ(decode_hex(hex_string(all)), all);
}

TEST(Base64Decode, AcceptedAndRefusedTexts) {
    struct Case {
        std::string_view text;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"aGVsbG8=", bytes_of("hello")},
        {"aGVs bG8=\r\n", bytes_of("hello")},
        {" \t\n\f\r", Bytes{}},
        {"aGVsbG8", std::nullopt},   // length 7
        {"aGVsbG8-", std::nullopt},  // URL-safe alphabet is not accepted
        {"aGVsbG8_", std::nullopt},
        {"", Bytes{}},
        {"QQ==QkM=", bytes_of("ABC")},   // a padded group may be followed by more
        {"QQ=A", std::nullopt},          // only "=" after "="
        {"Q===", Bytes{0x40}},           // two or more "=" give one byte
        {"QR==", bytes_of("A")},         // unused low bits are not checked
        {"aGVs\vbG8=", std::nullopt},    // other control characters are refused
        {"aGVs\xc2\xa0", std::nullopt},  // no Unicode white space either
        {"+/+/", Bytes{0xFB, 0xFF, 0xBF}},
        {"AAAA", Bytes{0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }
}

TEST(StripWhitespace, RemovesEveryUnicodeSpaceAnywhere) {
    struct Case {
        std::string_view text;
        std::string_view stripped;
    };
    const Case cases[] = {
        {"123 456 789", "123456789"},
        {"   ", ""},
        {"a\u3000b", "ab"},
        {"a\u00a0b", "ab"},
        {"\t1\n2\r3\v4\f5\u0085 6\u1680\u2000\u200a\u2028\u2029\u202f\u205f", "123456"},
        {"a\u200bb", "a\u200bb"},  // zero-width space has no White_Space property
        {"пароль 1", "пароль1"},
        {"a\xff b\xc2",
         "a\xff"
         "b\xc2"},  // bytes that are not UTF-8 stay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_whitespace(c.text), c.stripped) << c.text;
    }
}

TEST(TrimWhiteSpace, OnlyTheEnds) {
    EXPECT_EQ(trim_white_space("  a b  "), "a b");
    EXPECT_EQ(trim_white_space("\u3000\u00a0офис\u2029\n"), "офис");
    EXPECT_EQ(trim_white_space(" \t "), "");
    EXPECT_EQ(trim_white_space("x\xc2"), "x\xc2");  // a cut character is not white space
    EXPECT_EQ(trim_white_space("\xa0x\xa0"), "\xa0x\xa0");
}

}  // namespace
}  // namespace quorvane
