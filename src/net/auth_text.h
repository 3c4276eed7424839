// Text handling the password exchange needs: Unicode whitespace, UTF-8
// validity, and the safe form of texts that come from a peer.
#pragma once

#include <string>
#include <string_view>

namespace quorvane_net::auth_text {

// The text without any character of the Unicode White_Space property.
std::string strip_whitespace(std::string_view text);
// The text without leading and trailing White_Space characters.
std::string_view trim_whitespace(std::string_view text);
bool is_valid_utf8(std::string_view text);
// A peer's text fit for a log line, an error or the UI: invalid UTF-8
// replaced, control characters removed, cut to 200 characters.
std::string peer_text(std::string_view text);
// The first `count` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, size_t count);

}  // namespace quorvane_net::auth_text
