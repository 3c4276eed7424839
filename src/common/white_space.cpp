#include "common/white_space.h"

#include <cstdint>

#include "common/utf8.h"

namespace quorvane {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

char32_t decode_first(std::string_view text, size_t& length) {
    return decode_utf8_char(text, length).value_or(kInvalid);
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
