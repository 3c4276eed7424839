// Stepping through UTF-8 text one character at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The UTF-8 character at the start of `text` (not empty) and its byte length. Bytes that
// are not valid UTF-8 (overlong forms, surrogates, values past U+10FFFF, cut sequences) give
// no character and a length of 1, so that callers can step over them.
std::optional<char32_t> decode_utf8_char(std::string_view text, size_t& length);

// The number of characters (Unicode scalar values) in `text`; each byte that is not valid
// UTF-8 counts as one.
size_t utf8_char_count(std::string_view text);

// `text` with every byte that is not valid UTF-8 replaced by U+FFFD; valid text comes back
// unchanged.
std::string to_valid_utf8(std::string_view text);

}  // namespace quorvane
