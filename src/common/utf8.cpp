/*
 * Decodes one UTF-8 sequence strictly; counting and repair loop over that decoder and cut off the
 * length it sets, which is at least 1 even for a bad byte, so both loops end.
 */
#include "common/utf8.h"

#include <cstdint>

namespace quorvane {

std::optional<char32_t> decode_utf8_char(std::string_view text, size_t& length) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(0);
    length = 1;
    if (lead < 0x80) {
        return lead;
    }
    size_t count = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        count = 2;
        code = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        count = 3;
        code = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        count = 4;
        code = lead & 0x07;
        minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < count) {
        return std::nullopt;
    }
    for (size_t i = 1; i < count; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: D0 96 starts as 0x10 and becomes 0x10 << 6 | 0x16
        // = 0x416.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. The four-byte mask
    // admits values up to 0x1FFFFF, hence the upper limit.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    length = count;
    return code;
}

size_t utf8_char_count(std::string_view text) {
    size_t count = 0;
    while (!text.empty()) {
        size_t length = 1;
        decode_utf8_char(text, length);
        text.remove_prefix(length);
        ++count;
    }
    return count;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        size_t length = 1;
        if (decode_utf8_char(text, length)) {
            out.append(text.substr(0, length));
        } else {
            // The step is one byte, so a cut sequence such as E2 82 yields two replacement
            // characters.
            out += "\xEF\xBF\xBD";  // U+FFFD
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace quorvane
