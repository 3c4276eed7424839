// Hexadecimal text of bytes, as keys, digests and sealed secrets are kept in files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Two lower-case digits per byte, in order, no separators; "" for no bytes.
std::string hex_string(std::span<const uint8_t> bytes);

// The value of one hexadecimal digit in either case, or -1 for any other character.
int hex_digit_value(char c);

// One byte from a pair of characters: two hexadecimal digits in either case, or "+" and one
// digit (which counts as that digit).
std::optional<uint8_t> parse_hex_pair(char first, char second);

// The bytes of a hexadecimal text: white space around it is ignored, an empty text gives no
// bytes, an odd length or a pair that is not a byte gives nothing.
std::optional<std::vector<uint8_t>> decode_hex(std::string_view text);

}  // namespace quorvane
