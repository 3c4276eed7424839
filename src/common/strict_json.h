// Strict reading of JSON records: a document is one value followed by nothing but white
// space, a key given twice in one object is refused, and a record may be written as an
// object (fields by name, unknown keys skipped) or as an array (fields by position).
// Errors name what was expected the way the records' readers everywhere do ("invalid type:
// string \"x\", expected a boolean", "missing field `blocked`", "invalid length 1, expected
// struct Policy with 2 elements").
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quorvane {

// What a document may repeat: by default nothing; a map of records keyed by name (one
// top-level object) may let the later of two equal keys count.
enum class TopLevelDuplicates { Refuse, LaterWins };

// Parses one JSON document. Only space, tab, line feed and carriage return may follow the
// value; a key that appears twice in one object fails with "duplicate field `{}`", except in
// the top-level object when `top_level` says the later one counts.
Result<nlohmann::json> parse_strict_json(std::string_view text,
                                         TopLevelDuplicates top_level = TopLevelDuplicates::Refuse);

// How a value is named in an error: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"x\"" (cut and cleaned like a peer's text), "sequence" or "map".
std::string describe_json(const nlohmann::json& value);

// "invalid type: {describe_json(value)}, expected {expected}".
Error invalid_json_type(const nlohmann::json& value, std::string_view expected);

// The fields of one record, read from an object or an array.
class RecordFields {
  public:
    // `record` names the record in errors ("struct Policy"); `fields` are its field names in
    // declaration order. An array must hold exactly that many values.
    static Result<RecordFields> open(const nlohmann::json& value, std::string_view record,
                                     std::initializer_list<std::string_view> fields);

    // The field's value, or nothing when an object lacks it.
    const nlohmann::json* optional(size_t index) const { return values_[index]; }
    // The field's value; fails with "missing field `{}`" when an object lacks it.
    Result<const nlohmann::json*> required(size_t index) const;
    // A required field that must be a boolean, or a string.
    Result<bool> required_bool(size_t index) const;
    Result<std::string> required_string(size_t index) const;

  private:
    std::vector<std::string_view> names_;
    std::vector<const nlohmann::json*> values_;
};

// Field readers: the value or an "invalid type" error.
Result<bool> read_json_bool(const nlohmann::json& value);
Result<std::string> read_json_string(const nlohmann::json& value);

}  // namespace quorvane
