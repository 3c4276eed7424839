// Records of the rich clipboard stream. Each transfer opens with a framed
// `ClipboardOffer`, then the raw content, its 32-byte SHA-256, and the
// receiver's framed `ClipboardReply`.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/compact.h"
#include "proto/record.h"

namespace quorvane::proto {

// Written by the viewer and echoed by the host to open the clipboard stream.
inline constexpr std::array<uint8_t, 8> kClipboardMagic = {'Q', 'V', 'C', 'L', 'I', 'P', '0', '1'};

// One entry of a file list: a path relative to the copied roots.
struct ClipboardFileEntry {
    std::string path;
    uint64_t size = 0;  // 0 for a folder
    bool is_dir = false;
    QV_RECORD(ClipboardFileEntry, path, size, is_dir)
};

// The variants of `ClipboardOffer`, defined outside it so that they are
// complete before std::variant looks at them.
namespace clipboard_offer {
// `size` bytes of UTF-8 text follow.
struct Text {
    uint64_t size = 0;
    QV_RECORD(Text, size)
};
// `size` bytes of one PNG file follow.
struct Png {
    uint64_t size = 0;
    QV_RECORD(Png, size)
};
// The contents of every file entry follow, in list order; folders add nothing.
struct Files {
    std::vector<ClipboardFileEntry> entries;
    QV_TUPLE(Files, entries)
};
// The sender's clipboard is empty; nothing follows.
struct Empty {
    QV_UNIT(Empty)
};
}  // namespace clipboard_offer

struct ClipboardOffer {
    using Text = clipboard_offer::Text;
    using Png = clipboard_offer::Png;
    using Files = clipboard_offer::Files;
    using Empty = clipboard_offer::Empty;
    std::variant<Text, Png, Files, Empty> value;
    QV_UNION(ClipboardOffer)
};

// The receiver's answer: `ok` when the content is in its clipboard, else a message.
struct ClipboardReply {
    bool ok = false;
    std::string message;
    QV_RECORD(ClipboardReply, ok, message)
};

Bytes encode_clipboard_offer(const ClipboardOffer& offer);
Result<ClipboardOffer> decode_clipboard_offer(std::span<const uint8_t> frame);
Bytes encode_clipboard_reply(const ClipboardReply& reply);
Result<ClipboardReply> decode_clipboard_reply(std::span<const uint8_t> frame);

}  // namespace quorvane::proto
