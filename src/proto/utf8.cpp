#include "proto/utf8.h"

namespace quorvane_proto {

namespace {

bool is_continuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes one character at the start of `bytes`; a malformed sequence gives
// no code point.
Utf8Char decode_one(std::span<const uint8_t> bytes) {
    const uint8_t first = bytes[0];
    if (first < 0x80) {
        return {first, 1};
    }
    size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        value = first & 0x1F;
        minimum = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        value = first & 0x0F;
        minimum = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        value = first & 0x07;
        minimum = 0x10000;
    } else {
        return {};
    }
    if (bytes.size() < length) {
        return {};
    }
    for (size_t i = 1; i < length; ++i) {
        if (!is_continuation(bytes[i])) {
            return {};
        }
        value = (value << 6) | (bytes[i] & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {};
    }
    return {value, length};
}

}  // namespace

bool is_valid_utf8(std::span<const uint8_t> bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes[pos] < 0x80) {
            ++pos;
            continue;
        }
        const Utf8Char decoded = decode_one(bytes.subspan(pos));
        if (!decoded.code_point) {
            return false;
        }
        pos += decoded.length;
    }
    return true;
}

Utf8Char next_utf8_char(std::string_view text) {
    if (text.empty()) {
        return {std::nullopt, 0};
    }
    return decode_one(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

size_t utf8_char_count(std::string_view text) {
    size_t count = 0;
    while (!text.empty()) {
        text.remove_prefix(next_utf8_char(text).length);
        ++count;
    }
    return count;
}

}  // namespace quorvane_proto
