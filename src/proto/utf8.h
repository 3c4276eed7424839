// UTF-8 checks for the decoders and the debug text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvane::proto {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const uint8_t> bytes);
inline bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// One decoded character and the number of bytes it took. A malformed sequence
// yields no code point and a length of 1, so callers can step over it.
struct Utf8Char {
    std::optional<char32_t> code_point;
    size_t length = 1;
};
Utf8Char next_utf8_char(std::string_view text);

}  // namespace quorvane::proto
