// The re-prompt's answer as the child writes it: exactly one JSON value, null or the password
// as a JSON string, with no line feed after it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::password_prompt {

// `text` as a JSON string: a quote and a backslash get a backslash in front; backspace, tab,
// line feed, form feed and carriage return become \b \t \n \f \r; every other byte below 0x20
// becomes \u00 and two lowercase hexadecimal digits; every other byte (0x7F and non-ASCII
// included) is written as it is.
std::string json_string(std::string_view text);

// "null" without a password, else `json_string` of it.
std::string prompt_answer_json(const std::optional<std::string>& password);

}  // namespace quorvane::password_prompt
