/*
 * Walks UTF-8 text by code point for trimming, whitespace removal and validation, and converts
 * bytes to and from hexadecimal. The walking functions share one strict decoder, which moves the
 * position only on success, so each caller decides what a malformed byte means. Validation stops
 * there, while the whitespace functions keep the byte and go on.
 */
#include "desktop/deps/text.h"

#include <algorithm>

namespace quorvane::deps {
namespace {

// Decodes one UTF-8 sequence at `pos`; gives the code point and advances, or
// gives none for a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    // Plain char may be signed, and a negative value would break the mask and range tests below.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (pos + length > text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        value = (value << 6) | (next & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. The bytes C0 80, for
    // instance, decode to 0, below the two-byte minimum of 0x80.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    pos += length;
    return value;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    // The bounds start crossed, so empty or all-whitespace text leaves them crossed and gives an
    // empty view. For " a " they become 1 and 2. The result points into the caller's text and must
    // not outlive it.
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        auto c = next_code_point(text, pos);
        if (!c) {
            // The decoder left the position unchanged, so step one byte to guarantee progress; the
            // bad byte then counts as visible text.
            pos = start + 1;
        } else if (is_unicode_whitespace(*c)) {
            continue;
        }
        begin = std::min(begin, start);
        end = pos;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::string strip_whitespace(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        auto c = next_code_point(text, pos);
        if (!c) {
            pos = start + 1;
            out += text[start];
        } else if (!is_unicode_whitespace(*c)) {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!next_code_point(text, pos)) {
            return false;
        }
    }
    return true;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        // Continuation bytes have the form 10xxxxxx, so counting the others counts characters: C3
        // A9 is one.
        if ((c & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

std::string hex_string(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

std::optional<Bytes> decode_hex(std::string_view text) {
    // An even length also keeps the text[i + 1] read below in bounds. Empty text passes and gives
    // empty bytes, not none.
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    auto digit = [](char c) -> int {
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
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

}  // namespace quorvane::deps
