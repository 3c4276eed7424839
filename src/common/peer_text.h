// Texts that come from a peer (names, reasons, messages) made safe to show: in a log line, an
// error chain or the window they can neither break lines, move the cursor nor grow without
// bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// How many characters of a peer's text reach a log, an error or the UI.
inline constexpr size_t kPeerTextMaxChars = 200;

// U+0000..U+001F and U+007F..U+009F.
bool is_control_char(char32_t code_point);

// `text` without control characters, cut after the first `max_chars` characters that remain
// (characters, not bytes). Bytes that are not valid UTF-8 become U+FFFD, so the result is
// always valid UTF-8.
std::string strip_control_chars(std::string_view text, size_t max_chars);

// A peer's text as it may reach a log, an error or the UI: control characters removed, at
// most 200 characters.
std::string sanitize_peer_text(std::string_view text);

// A peer's name as it may reach an error or the UI when it was refused for what it holds: as
// `sanitize_peer_text`, but each control character is written as an escape ("\n", "\r", "\t",
// "\x1b", "\u0085") instead of dropped, so the text names what was refused. At most
// `max_chars` characters, escapes counted as written; an escape is never cut in two.
std::string escape_peer_text(std::string_view text, size_t max_chars = kPeerTextMaxChars);

// How many characters of a notice from a peer (a host's `Notice` or sound status, shown to the
// user and logged) are kept: the longest the host sends, its microphone hint with the hint's
// web address, stays whole; only longer texts are cut.
inline constexpr size_t kPeerNoticeMaxChars = 1000;

// As above, with a limit of `max_chars` characters (kPeerNoticeMaxChars for notices).
std::string sanitize_peer_text(std::string_view text, size_t max_chars);

}  // namespace quorvane
