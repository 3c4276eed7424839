// What the rich clipboard carries between viewer and host: text, a PNG picture, a list of
// local files, or nothing. Reading holds the local clipboard to the transfer limits, writing
// checks every picture first, and a fingerprint tells new content from content already seen.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "os/clipboard.h"

namespace quorvane::clipboard {

inline constexpr size_t kRichTextLimit = 262144;  // UTF-8 bytes
inline constexpr size_t kClipboardFileLimit = 2000;
inline constexpr size_t kClipboardPathLimit = 32768;

namespace content {
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct Png {
    std::vector<uint8_t> bytes;
    bool operator==(const Png&) const = default;
};
struct Files {
    std::vector<std::filesystem::path> paths;
    bool operator==(const Files&) const = default;
};
struct Empty {
    bool operator==(const Empty&) const = default;
};
}  // namespace content

using ClipboardContent = std::variant<content::Text, content::Png, content::Files, content::Empty>;

using ClipboardFingerprint = std::array<uint8_t, 32>;

// The clipboard's content, or nothing while it cannot be read now (a later look tries
// again). A picture is decoded and encoded again, never passed on as it came.
Result<std::optional<ClipboardContent>> read_clipboard(os::SystemClipboard& clipboard);

// Puts received content on the clipboard; a picture is checked first. Gives the sequence
// number of the write.
Result<uint32_t> write_clipboard(os::SystemClipboard& clipboard, const ClipboardContent& content);

// SHA-256 over the kind and the content; for files also over the size and modification time
// of everything below them, so a touched file inside a copied folder changes it.
ClipboardFingerprint clipboard_fingerprint(const ClipboardContent& content);

}  // namespace quorvane::clipboard
