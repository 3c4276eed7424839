#include "common/peer_text.h"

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
            ++chars;
        }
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
