// Text helpers this module needs from the shared helpers: Unicode whitespace,
// UTF-8 checks and hexadecimal text. Stand-ins until the shared versions land.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::deps {

using Bytes = std::vector<std::uint8_t>;

// Characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// Removes Unicode whitespace at both ends; the text is assumed to be UTF-8.
std::string_view trim(std::string_view text);
// Removes every Unicode whitespace character wherever it stands.
std::string strip_whitespace(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Number of Unicode scalar values of valid UTF-8 text.
std::size_t code_point_count(std::string_view text);

// Two lower-case hexadecimal digits per byte.
std::string hex_string(const Bytes& bytes);
// Pairs of hexadecimal digits, either case; none for anything else.
std::optional<Bytes> decode_hex(std::string_view text);

}  // namespace quorvane::deps
