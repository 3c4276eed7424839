#include "net/auth_text.h"

#include <cstdint>
#include <optional>

namespace quorvane_net::auth_text {

namespace {

constexpr size_t peer_text_max_chars = 200;

// Decodes one UTF-8 character at `at`; nothing for an invalid sequence
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> next_char(std::string_view text, size_t& at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xe0) == 0xc0) {
        length = 2, value = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, value = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - at < length) {
        return std::nullopt;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return std::nullopt;
        }
        value = (value << 6) | (byte(at + i) & 0x3f);
    }
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
        return std::nullopt;
    }
    at += length;
    return value;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        if (!next_char(text, at)) {
            return false;
        }
    }
    return true;
}

std::string peer_text(std::string_view text) {
    std::string out;
    size_t chars = 0;
    size_t at = 0;
    while (at < text.size() && chars < peer_text_max_chars) {
        const size_t start = at;
        auto c = next_char(text, at);
        if (!c) {
            at = start + 1;
            out += "\xef\xbf\xbd";  // U+FFFD
        } else if (is_control(*c)) {
            continue;
        } else {
            out.append(text.substr(start, at - start));
        }
        ++chars;
    }
    return out;
}

std::string_view first_chars(std::string_view text, size_t count) {
    size_t at = 0;
    for (size_t chars = 0; at < text.size() && chars < count; ++chars) {
        const size_t start = at;
        if (!next_char(text, at)) {
            at = start + 1;
        }
    }
    return text.substr(0, at);
}

}  // namespace quorvane_net::auth_text
