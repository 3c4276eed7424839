// The plain-text clipboard sync of one session: plain text only, carried in the session's own
// messages. Each side polls its clipboard for a new text to send and writes what the peer
// sends; a text that came from the peer is never sent back to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "os/clipboard.h"

namespace quorvane::clipboard {

// The longest text, in UTF-8 bytes, sent or taken in either direction.
inline constexpr size_t kTextClipboardLimit = 262144;

// One session's state; a new one has seen nothing, so its first poll looks at the clipboard.
struct TextClipboard {
    // The last text seen on this computer's clipboard or written to it from the peer.
    std::optional<std::string> last_text;
    // A text from the peer that could not be written yet.
    std::optional<std::string> pending_text;
    // The clipboard's sequence number at the last look or write.
    uint32_t last_sequence = 0;
};

// The text to send to the peer, or nothing. A text waiting to be written is written first,
// and then nothing is read in this call. Never fails: what cannot be read now is looked at
// again by the next poll.
std::optional<std::string> poll_text_clipboard(TextClipboard& state,
                                               os::SystemClipboard& clipboard);

// Writes a text from the peer. A text over the limit is ignored; one that cannot be written
// now waits for the next poll (a newer text replaces it).
void set_text_clipboard(TextClipboard& state, os::SystemClipboard& clipboard, std::string text);

}  // namespace quorvane::clipboard
