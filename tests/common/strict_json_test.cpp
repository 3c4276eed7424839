#include <gtest/gtest.h>

#include "common/strict_json.h"

namespace quorvane {
namespace {

TEST(StrictJson, RefusesRepeatedKeysAndTrailingContent) {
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

TEST(StrictJson, RecordFieldsFromObjectOrArray) {
    const auto object = parse_strict_json(R"({"b":"x","a":true,"other":null})").value();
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
