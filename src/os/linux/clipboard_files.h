// Turns the files and folders copied to the clipboard into one checked flat list: each copied
// item, then everything below a copied folder in name order, with the local path each entry
// was read from. Links and special files are refused, never followed.
#pragma once

#include <filesystem>
#include <vector>

#include "common/error.h"
#include "proto/clipboard_records.h"

namespace quorvane::os {

struct CollectedFiles {
    std::vector<proto::ClipboardFileEntry> entries;
    // The absolute local path of each entry, same order.
    std::vector<std::filesystem::path> sources;
};

// `roots` are absolute paths in clipboard order. Fails with the first broken rule; no partial
// list is returned.
Result<CollectedFiles> collect_file_entries(const std::vector<std::filesystem::path>& roots);

}  // namespace quorvane::os
