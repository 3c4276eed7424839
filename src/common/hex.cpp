/*
 * Converts between bytes and hexadecimal text. Decoding trims the text, then takes it pair by pair
 * through parse_hex_pair, which relies on hex_digit_value; one bad pair rejects the whole text.
 */
#include "common/hex.h"

#include "common/white_space.h"

namespace quorvane {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string hex_string(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

std::optional<uint8_t> parse_hex_pair(char first, char second) {
    const int low = hex_digit_value(second);
    if (low < 0) {
        return std::nullopt;
    }
    // The sign is accepted only in first place: "+7" gives 7, while "7+" has already failed on its
    // second character.
    if (first == '+') {
        return static_cast<uint8_t>(low);
    }
    const int high = hex_digit_value(first);
    if (high < 0) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(high * 16 + low);
}

std::optional<std::vector<uint8_t>> decode_hex(std::string_view text) {
    text = trim_white_space(text);
    // An even length keeps text[i + 1] in range below. White space between digits is not skipped
    // and makes the text fail.
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const auto byte = parse_hex_pair(text[i], text[i + 1]);
        if (!byte) {
            return std::nullopt;
        }
        bytes.push_back(*byte);
    }
    return bytes;
}

}  // namespace quorvane
