/*
 * Parses untrusted JSON text into a value, refusing repeated keys, and then reads records out of
 * that value. The parser's callback watches keys as they arrive, because the finished object no
 * longer shows that one was repeated. RecordFields then maps an object or an array onto the same
 * field indexes, so the typed readers need not know which form was used. It keeps pointers into
 * the parsed value, which must outlive it and stay unmodified.
 */
#include "common/strict_json.h"

#include <set>

#include <fmt/core.h>

#include "common/peer_text.h"

namespace quorvane {
namespace {

using nlohmann::json;

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the text.
// It quotes the bytes it stopped at (a whole string token, any bytes at all), and documents
// come from peers: the text is held to the rule for peer texts.
std::string parse_error_text(const json::exception& error) {
    std::string_view text = error.what();
    if (!text.empty() && text.front() == '[') {
        if (const auto end = text.find("] "); end != std::string_view::npos) {
            // Skips the bracket and the space after it. A message without such a prefix is kept
            // whole.
            text.remove_prefix(end + 2);
        }
    }
    return sanitize_peer_text(text);
}

}  // namespace

Result<json> parse_strict_json(std::string_view text, TopLevelDuplicates top_level) {
    // The keys seen in each object that is open at the moment, innermost last.
    std::vector<std::set<std::string>> open_objects;
    // Only the first repeated key is kept, for the error message.
    std::optional<std::string> duplicate;
    // The top-level value is open at depth 0; its keys are reported at depth 1.
    const json::parser_callback_t watch_keys = [&](int depth, json::parse_event_t event,
                                                   json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                // The insert comes first in the condition, so every key is recorded even when a
                // repeat is allowed. With LaterWins, {"a":1,"a":2} passes, but {"r":{"a":1,"a":2}}
                // is refused, since the inner keys arrive at depth 2.
                if (!open_objects.back().insert(parsed.get<std::string>()).second && !duplicate &&
                    !(depth == 1 && top_level == TopLevelDuplicates::LaterWins)) {
                    duplicate = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        // True tells the parser to keep the element; the callback only observes.
        return true;
    };
    try {
        json value = json::parse(text.begin(), text.end(), watch_keys);
        // Checked after the whole text has parsed, so a syntax error anywhere is reported in
        // preference to a duplicate.
        if (duplicate) {
            return failf("duplicate field `{}`", sanitize_peer_text(*duplicate));
        }
        return value;
    } catch (const json::exception& error) {
        return fail(parse_error_text(error));
    }
}

std::string describe_json(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<int64_t>());
        // The parser stores 5 as unsigned and -5 as signed; reading each in its own type keeps
        // values above the int64_t range intact.
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<uint64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", value.get<double>());
        case json::value_t::string:
            return fmt::format("string \"{}\"", sanitize_peer_text(value.get<std::string>()));
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Error invalid_json_type(const json& value, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe_json(value), expected));
}

// The field names are kept as views, so their text must outlive the record too; string literals
// do.
Result<RecordFields> RecordFields::open(const json& value, std::string_view record,
                                        std::initializer_list<std::string_view> fields) {
    RecordFields out;
    out.names_.assign(fields.begin(), fields.end());
    // A null pointer marks an absent field. A field given as JSON null has a pointer to that null
    // value, so it counts as present.
    out.values_.assign(fields.size(), nullptr);
    if (value.is_object()) {
        for (size_t i = 0; i < out.names_.size(); ++i) {
            if (const auto it = value.find(out.names_[i]); it != value.end()) {
                out.values_[i] = &*it;
            }
        }
        return out;
    }
    if (value.is_array()) {
        // For two fields, an array of one value fails here and an array of three fails below. Past
        // both checks each index has an element.
        if (value.size() < fields.size()) {
            return failf("invalid length {}, expected {} with {} elements", value.size(), record,
                         fields.size());
        }
        if (value.size() > fields.size()) {
            return failf("invalid length {}, expected fewer elements in array", value.size());
        }
        for (size_t i = 0; i < out.names_.size(); ++i) {
            out.values_[i] = &value[i];
        }
        return out;
    }
    return fail(invalid_json_type(value, record));
}

// The index is the field's place in the list given to `open` and is not range-checked. An explicit
// JSON null passes here and is left for the typed readers to refuse.
Result<const json*> RecordFields::required(size_t index) const {
    if (values_[index] == nullptr) {
        return failf("missing field `{}`", names_[index]);
    }
    return values_[index];
}

Result<bool> RecordFields::required_bool(size_t index) const {
    const json* value = QV_TRY(required(index));
    return read_json_bool(*value);
}

Result<std::string> RecordFields::required_string(size_t index) const {
    const json* value = QV_TRY(required(index));
    return read_json_string(*value);
}

// Nothing is converted: 1 and "true" both fail.
Result<bool> read_json_bool(const json& value) {
    if (!value.is_boolean()) {
        return fail(invalid_json_type(value, "a boolean"));
    }
    return value.get<bool>();
}

Result<std::string> read_json_string(const json& value) {
    if (!value.is_string()) {
        return fail(invalid_json_type(value, "a string"));
    }
    return value.get<std::string>();
}

}  // namespace quorvane
