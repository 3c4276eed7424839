// Text handling the password exchange needs: cutting by characters and the
// safe form of texts that come from a peer.
#pragma once

#include <string>
#include <string_view>

namespace quorvane_net::auth_text {

// A peer's text fit for a log line, an error or the UI: invalid UTF-8
// replaced, control characters removed, cut to 200 characters.
std::string peer_text(std::string_view text);
// The first `count` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, size_t count);

}  // namespace quorvane_net::auth_text
