/*
 * Walks a peer's text one decoded character at a time, replacing invalid input with U+FFFD and
 * either dropping control characters or spelling them out. Both loops stop at a character limit,
 * and valid characters are copied as their original bytes.
 */
#include "common/peer_text.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace quorvane {

bool is_control_char(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::string strip_control_chars(std::string_view text, size_t max_chars) {
    std::string out;
    size_t chars = 0;
    while (!text.empty() && chars < max_chars) {
        size_t length = 0;
        const auto code = decode_utf8_char(text, length);
        if (!code) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++chars;
        } else if (!is_control_char(*code)) {
            out.append(text.substr(0, length));
            // Dropped control characters do not count towards `max_chars`.
            ++chars;
        }
        // The loop ends only if the decoder sets a nonzero length for invalid input too.
        text.remove_prefix(length);
    }
    return out;
}

namespace {

std::string control_escape(char32_t code) {
    switch (code) {
        case U'\n':
            return "\\n";
        case U'\r':
            return "\\r";
        case U'\t':
            return "\\t";
        default:
            return code <= 0x7F ? fmt::format("\\x{:02x}", static_cast<uint32_t>(code))
                                : fmt::format("\\u{:04x}", static_cast<uint32_t>(code));
    }
}

}  // namespace

std::string escape_peer_text(std::string_view text, size_t max_chars) {
    std::string out;
    size_t chars = 0;
    while (!text.empty()) {
        size_t length = 0;
        const auto code = decode_utf8_char(text, length);
        std::string piece;
        if (!code) {
            piece = "\xEF\xBF\xBD";  // U+FFFD
        } else if (is_control_char(*code)) {
            piece = control_escape(*code);
        } else {
            piece = std::string(text.substr(0, length));
        }
        // An escape is pure ASCII, so its byte size is its character count; anything else counts
        // as one, however many bytes it takes.
        const size_t piece_chars = code && is_control_char(*code) ? piece.size() : 1;
        // With 198 of 200 used, a four-character escape would make 202, so the output ends there.
        if (chars + piece_chars > max_chars) {
            break;
        }
        out += piece;
        chars += piece_chars;
        text.remove_prefix(length);
    }
    return out;
}

std::string sanitize_peer_text(std::string_view text) {
    return strip_control_chars(text, kPeerTextMaxChars);
}

std::string sanitize_peer_text(std::string_view text, size_t max_chars) {
    return strip_control_chars(text, max_chars);
}

}  // namespace quorvane
