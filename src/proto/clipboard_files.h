// The rules every clipboard file list obeys, on the side that offers it and on the side that
// receives it, so that a list one end accepts the other accepts too: entry and size limits,
// names that stay inside the receiving folder and can be read, parents before children.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "proto/clipboard_records.h"

namespace quorvane::proto {

inline constexpr size_t kClipboardMaxEntries = 2000;
inline constexpr uint64_t kClipboardMaxFileBytes = 1073741824;  // 1 GiB
inline constexpr size_t kClipboardMaxPathBytes = 2048;
inline constexpr size_t kClipboardMaxComponents = 32;
inline constexpr size_t kClipboardMaxNameBytes = 240;

// Checks a whole list (pre-order, every folder before its contents) and gives the total of
// its file sizes. The first broken rule decides the message.
Result<uint64_t> check_received_tree(std::span<const ClipboardFileEntry> entries);

// Checks one path component against the name rules; `path` is the entry's whole path, which
// the message names.
Status check_clipboard_name(std::string_view name, std::string_view path);

// Orders the names of one folder by their bytes (code point order for UTF-8), a prefix
// first; stable.
void sort_entries_by_name(std::vector<std::string>& names);

}  // namespace quorvane::proto
