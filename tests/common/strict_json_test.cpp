/*
 * Pins down what parse_strict_json refuses, how its error text quotes the input, and how
 * RecordFields reads a parsed value as a record. A record is opened with a description and a list
 * of field names, and its fields are then asked for by index in that list. Most errors are
 * compared as whole strings, so rewording one breaks a test here.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/strict_json.h"

namespace quorvane {
namespace {

TEST(StrictJson, RefusesRepeatedKeysAndTrailingContent) {
    // The inner "a" repeats a key of the enclosing object, not of its own, so it is no duplicate.
    EXPECT_TRUE(parse_strict_json(" {\"a\":1,\"b\":{\"a\":2}} \t\r\n"));
    const auto repeated = parse_strict_json(R"({"x":{"a":1,"a":2}})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().full(), "duplicate field `a`");
    // The same key in two sibling objects is no repetition.
    EXPECT_TRUE(parse_strict_json(R"([{"a":1},{"a":2}])"));
    EXPECT_FALSE(parse_strict_json("{} x"));
    EXPECT_FALSE(parse_strict_json("{}{}"));
    EXPECT_FALSE(parse_strict_json(""));
    EXPECT_FALSE(parse_strict_json("\"\xff\""));  // not UTF-8
}

// The reader's errors quote the document's bytes, and documents come from peers: DEL, C1
// controls and bytes that are not UTF-8 never pass, and a long token is cut at 200 characters.
TEST(StrictJson, ErrorsQuoteTheDocumentOnlyAsAPeerText) {
    // This fixed part is 160 characters long, so 200 - 160 = 40 of the 900000 x's survive the cut.
    // Column 900003 is the bracket, the quote, the x's and then the control byte.
    const std::string long_token =
        "parse error at line 1, column 900003: syntax error while parsing value - invalid string: "
        "control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"";
    // Columns count bytes: in the third case each C1 control takes two, which puts \x01 at 13. DEL
    // and C1 controls vanish from the quote, while the stray \xff becomes U+FFFD.
    const std::pair<std::string, std::string> cases[] = {
        {"[1, 2 \x7f]",
         "parse error at line 1, column 7: syntax error while parsing array - invalid literal; "
         "last read: '2 '; expected ']'"},
        {"[\"0.2.45\xff\"]",
         "parse error at line 1, column 9: syntax error while parsing value - invalid string: "
         "ill-formed UTF-8 byte; last read: '\"0.2.45\uFFFD'"},
        {"[\"\u009b[2J\u009d0;x\x01\"]",
         "parse error at line 1, column 13: syntax error while parsing value - invalid string: "
         "control character U+0001 (SOH) must be escaped to \\u0001; last read: "
         "'\"[2J0;x<U+0001>'"},
        {"[\"" + std::string(900000, 'x') + "\x01\"]",
         long_token + std::string(200 - long_token.size(), 'x')},
    };
    for (const auto& [text, error] : cases) {
        const auto parsed = parse_strict_json(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().full(), error);
    }
}

TEST(StrictJson, RecordFieldsFromObjectOrArray) {
    const auto object = parse_strict_json(R"({"b":"x","a":true,"other":null})").value();
    // Indexes follow this list, not the document: "a" is 0 though "b" comes first there. The
    // unlisted "other" is ignored, and the absent "c" fails only when required.
    auto fields = RecordFields::open(object, "struct R", {"a", "b", "c"}).value();
    EXPECT_EQ(fields.required_bool(0).value(), true);
    EXPECT_EQ(fields.required_string(1).value(), "x");
    EXPECT_EQ(fields.optional(2), nullptr);
    EXPECT_EQ(fields.required(2).error().full(), "missing field `c`");

    const auto array = parse_strict_json(R"([false,"y",1])").value();
    fields = RecordFields::open(array, "struct R", {"a", "b", "c"}).value();
    EXPECT_EQ(fields.required_bool(0).value(), false);
    EXPECT_EQ(fields.required_bool(1).error().full(),
              "invalid type: string \"y\", expected a boolean");

    const auto short_array = parse_strict_json("[true]").value();
    // An array is matched by position, so open itself refuses a wrong length, whereas an object
    // lacking a field still opens.
    EXPECT_EQ(RecordFields::open(short_array, "struct R", {"a", "b"}).error().full(),
              "invalid length 1, expected struct R with 2 elements");
    const auto long_array = parse_strict_json("[1,2,3]").value();
    EXPECT_FALSE(RecordFields::open(long_array, "struct R", {"a", "b"}));
    const auto number = parse_strict_json("5").value();
    EXPECT_EQ(RecordFields::open(number, "struct R", {"a"}).error().full(),
              "invalid type: integer `5`, expected struct R");
}

}  // namespace
}  // namespace quorvane
