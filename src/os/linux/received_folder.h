// The received-files cache: every list of files received through the clipboard is written
// into a fresh folder "received-XXXXXX" of the per-user cache, which is kept under 2 GiB.
// Entries are created relative to that folder's descriptor, never through a link, so a name
// can never reach outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace quorvane::os {

// Files already in the cache plus an incoming list may hold this much.
inline constexpr uint64_t kClipboardCacheLimit = 2147483648;  // 2 GiB

// $XDG_CACHE_HOME/quorvane/clipboard (default ~/.cache/quorvane/clipboard).
Result<std::filesystem::path> clipboard_cache_folder();

// The size of every file at or below `path`; links count 0 and are not followed; the sum
// stops at the largest value instead of overflowing.
Result<uint64_t> folder_size(const std::filesystem::path& path);

// One transfer's folder. Released without `keep()`, it is removed with everything in it
// (failures of the removal are ignored).
class ReceivedFolder {
  public:
    ReceivedFolder() = default;
    ReceivedFolder(std::filesystem::path path, UniqueFd fd);
    ~ReceivedFolder();
    ReceivedFolder(ReceivedFolder&& other) noexcept;
    ReceivedFolder& operator=(ReceivedFolder&& other) noexcept;
    ReceivedFolder(const ReceivedFolder&) = delete;
    ReceivedFolder& operator=(const ReceivedFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void keep() { keep_ = true; }
    bool kept() const { return keep_; }

    // `relative` is an entry path of a checked file list ("a/b/c"): its parent folder exists
    // already. Folders are made 0700, files 0600, and nothing of that name may exist.
    Status create_folder(std::string_view relative);
    Result<UniqueFd> create_file(std::string_view relative);

  private:
    void release();
    // The descriptor of the parent folder of `relative` and the last component.
    Result<std::pair<UniqueFd, std::string>> open_parent(std::string_view relative);

    std::filesystem::path path_;
    UniqueFd fd_;
    bool keep_ = false;
};

// Makes the cache folder `cache` when needed and a fresh folder inside it for a transfer of
// `incoming` bytes; refuses when the cache and the transfer together pass 2 GiB.
Result<ReceivedFolder> create_received_folder_in(const std::filesystem::path& cache,
                                                 uint64_t incoming);
// The same in the user's clipboard cache.
Result<ReceivedFolder> create_received_folder(uint64_t incoming);

}  // namespace quorvane::os
