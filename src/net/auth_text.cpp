/*
 * Cuts UTF-8 text by whole characters and makes a peer's text printable, with next_utf8_char
 * finding where each character ends.
 */
#include "net/auth_text.h"

#include "proto/utf8.h"

namespace quorvane_net::auth_text {

namespace {

constexpr size_t peer_text_max_chars = 200;

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

}  // namespace

std::string peer_text(std::string_view text) {
    std::string out;
    size_t chars = 0;
    // Only characters that reach the output count, so removed controls do not use up the limit:
    // 300 control characters followed by 10 letters give those 10 letters.
    while (!text.empty() && chars < peer_text_max_chars) {
        const auto next = quorvane_proto::next_utf8_char(text);
        if (!next.code_point) {
            out += "\xef\xbf\xbd";  // U+FFFD
            ++chars;
        } else if (!is_control(*next.code_point)) {
            out.append(text.substr(0, next.length));
            ++chars;
        }
        text.remove_prefix(next.length);
    }
    return out;
}

std::string_view first_chars(std::string_view text, size_t count) {
    size_t at = 0;
    for (size_t chars = 0; at < text.size() && chars < count; ++chars) {
        at += quorvane_proto::next_utf8_char(text.substr(at)).length;
    }
    return text.substr(0, at);
}

}  // namespace quorvane_net::auth_text
