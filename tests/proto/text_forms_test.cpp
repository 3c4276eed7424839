/*
 * Checks the text forms of device numbers and quality settings, in both directions. Tables of
 * accepted and refused spellings run through the parsers, which answer bad input with nullopt. The
 * formatters are compared with fixed strings, and quality texts are also parsed back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proto/device_id.h"
#include "proto/quality_text.h"

namespace quorvane::proto {
namespace {

TEST(DeviceId, ParsesAnyGroupingOfNineDigits) {
    // Separators may stand anywhere, also doubled or at the ends, because only the digits left
    // after dropping white space and hyphens count.
    const std::vector<std::string> accepted = {
        "123456789",
        "123 456 789",
        "123-456-789",
        " \t123 -\t456--789 - ",
        "123\u00A0456\u00A0789",              // no-break spaces
        "\u3000123\u2009456\u202F789\u2028",  // other Unicode white space
    };
    for (const auto& text : accepted) {
        EXPECT_EQ(parse_device_id(text), 123456789u) << text;
    }
    // The first entry has nine digits but starts with 0, so accepted numbers run from 100000000 to
    // 999999999.
    const std::vector<std::string> refused = {
        "012345678",  // leading zero
        "1234567890",
        "12345678",
        "",  // length
        "123.456.789",
        "123_456_789",
        "12345678a",                                               // other characters
        "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19",  // full-width digits
        "123\u200B456789",  // zero width space is not white space
        "123456789\xFF",    // broken UTF-8
    };
    for (const auto& text : refused) {
        EXPECT_EQ(parse_device_id(text), std::nullopt) << text;
    }
}

TEST(DeviceId, FormatsThreeGroups) {
    EXPECT_EQ(format_device_id(123456789), "123 456 789");
    EXPECT_EQ(format_device_id(100000000), "100 000 000");
    EXPECT_EQ(format_device_id(0), "0");
    // Groups are cut from the left and nothing is padded, so a short number gives 123 4 and not 1
    // 234.
    EXPECT_EQ(format_device_id(1234), "123 4");
}

TEST(QualityText, ParsesTheAcceptedForms) {
    struct Case {
        std::string text;
        std::optional<Quality> expected;
    };
    const Quality original = Quality::Original{};
    const Quality max720 = Quality::MaxHeight{720};
    // White space is trimmed at the ends only, then trailing p letters are dropped: 720pp leaves
    // 720, p leaves nothing and is refused, and 720 p keeps an inner space. Heights run from 240
    // to 4320 inclusive. 4294967296 is 2^32, one more than 32 bits hold, while leading zeros do no
    // harm however many there are.
    const std::vector<Case> cases = {
        {"", original},
        {"   ", original},
        {"original", original},
        {"auto", Quality(Quality::Auto{})},
        {"AUTO", std::nullopt},
        {"Original", std::nullopt},
        {"720", max720},
        {"720p", max720},
        {" 720p\t", max720},
        {"720pp", max720},
        {"+720", max720},
        {"\u00A0720p\u3000", max720},
        {"p", std::nullopt},
        {"pp", std::nullopt},
        {"+", std::nullopt},
        {"720 p", std::nullopt},
        {"720P", std::nullopt},
        {"-720", std::nullopt},
        {"239", std::nullopt},
        {"240", Quality(Quality::MaxHeight{240})},
        {"4320", Quality(Quality::MaxHeight{4320})},
        {"4321", std::nullopt},
        {"4294967296", std::nullopt},
        {"00000000000000000000720", max720},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_quality(c.text), c.expected) << "\"" << c.text << "\"";
    }
}

TEST(QualityText, FormatsAndParsesBack) {
    EXPECT_EQ(quality_text(Quality::MaxHeight{1080}), "1080");
    EXPECT_EQ(quality_text(Quality::Auto{}), "auto");
    EXPECT_EQ(quality_text(Quality::Original{}), "original");
    // The formatter writes the height without a p, which the parser accepts as well.
    for (const Quality q : {Quality(Quality::Auto{}), Quality(Quality::Original{}),
                            Quality(Quality::MaxHeight{540})}) {
        EXPECT_EQ(parse_quality(quality_text(q)), q);
    }
}

}  // namespace
}  // namespace quorvane::proto
