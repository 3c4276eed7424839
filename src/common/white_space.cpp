#include "common/white_space.h"

#include <cstdint>

namespace quorvane {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the UTF-8 character at the start of `text` (not empty): its code point and byte
// length, or kInvalid with length 1 when the bytes there are not valid UTF-8.

char32_t decode_first(std::string_view text, size_t& length) {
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
        return kInvalid;
    }
    if (text.size() < count) {
        return kInvalid;
    }
    for (size_t i = 1; i < count; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return kInvalid;
        }
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return kInvalid;
    }
    length = count;
    return code;
}

// The byte length of the white-space character at the start of `text`, or 0.
size_t white_space_prefix(std::string_view text) {
    size_t length = 0;
    const char32_t code = decode_first(text, length);
    return code != kInvalid && is_white_space(code) ? length : 0;
}

// The byte length of the white-space character that ends `text`, or 0.
size_t white_space_suffix(std::string_view text) {
    // A character is at most 4 bytes; find where the last one starts.
    for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        const auto lead = static_cast<uint8_t>(text[text.size() - back]);
        if ((lead & 0xC0) == 0x80) {
            continue;  // continuation byte: the character starts further back
        }
        const std::string_view tail = text.substr(text.size() - back);
        size_t length = 0;
        const char32_t code = decode_first(tail, length);
        return code != kInvalid && length == back && is_white_space(code) ? back : 0;
    }
    return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const size_t length = white_space_prefix(text);
        if (length == 0) {
            break;
        }
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const size_t length = white_space_suffix(text);
        if (length == 0) {
            break;
        }
        text.remove_suffix(length);
    }
    return text;
}

std::string strip_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        size_t length = 0;
        const char32_t code = decode_first(text, length);
        if (code == kInvalid || !is_white_space(code)) {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace quorvane
