// The received-files cache: every list of files received through the clipboard is written
// into a fresh folder "received-XXXXXX" of the per-user cache. The cache keeps the newest few
// such folders and stays under 2 GiB of what it really costs on disk. While a transfer is
// written its folder has a marker beside it, "received-XXXXXX.partial", which the receiving
// process holds locked: a marker nobody holds belongs to a receiver that died mid-transfer,
// and its folder goes with the next transfer.
// Entries are created relative to that folder's descriptor, never through a link, so a name
// can never reach outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"
#include "proto/clipboard_records.h"

namespace quorvane::os {

// What the cache may cost on disk, the incoming list included.
inline constexpr uint64_t kClipboardCacheLimit = 2147483648;  // 2 GiB
// The least an entry costs on disk: one block (a folder's first block; the inode and name of a
// file, however small). Without it a list of empty entries would cost nothing.
inline constexpr uint64_t kCacheEntryCost = 4096;
// Folders of earlier transfers kept when a new one is made, newest first; a folder still in
// use (being written, or on the clipboard now) is never removed.
inline constexpr size_t kKeptTransferFolders = 4;

// $XDG_CACHE_HOME/quorvane/clipboard (default ~/.cache/quorvane/clipboard).
Result<std::filesystem::path> clipboard_cache_folder();

// The size of every file at or below `path`; links count 0 and are not followed; the sum
// stops at the largest value instead of overflowing. An entry that vanishes meanwhile counts
// 0; any other failure gives the system's error alone, without the path (a peer's name).
Result<uint64_t> folder_size(const std::filesystem::path& path);

// What `path` costs on disk: every entry at or below it (links included, never followed) by
// the larger of its size and its allocated blocks, and at least `kCacheEntryCost`.
Result<uint64_t> disk_cost(const std::filesystem::path& path);

// What a checked list will cost once written, its transfer folder included, counted as
// `disk_cost` counts.
uint64_t received_list_cost(std::span<const proto::ClipboardFileEntry> entries);

// One transfer's folder. Released without `keep()`, it is removed with everything in it
// (failures of the removal are ignored). While the object lives the folder is in use: no
// process prunes it from the cache.
class ReceivedFolder {
  public:
    ReceivedFolder() = default;
    // `marker` (may be empty) is the locked marker of a folder still being written.
    ReceivedFolder(std::filesystem::path path, UniqueFd fd, std::filesystem::path marker = {},
                   UniqueFd marker_fd = {});
    ~ReceivedFolder();
    ReceivedFolder(ReceivedFolder&& other) noexcept;
    ReceivedFolder& operator=(ReceivedFolder&& other) noexcept;
    ReceivedFolder(const ReceivedFolder&) = delete;
    ReceivedFolder& operator=(const ReceivedFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The transfer is whole and stays: its marker goes.
    void keep();
    bool kept() const { return keep_; }

    // `relative` is an entry path of a checked file list ("a/b/c"): its parent folder exists
    // already. Folders are made 0700, files 0600, and nothing of that name may exist.
    Status create_folder(std::string_view relative);
    Result<UniqueFd> create_file(std::string_view relative);

  private:
    void release();
    void drop_marker();
    // The descriptor of the parent folder of `relative` and the last component.
    Result<std::pair<UniqueFd, std::string>> open_parent(std::string_view relative);

    std::filesystem::path path_;
    UniqueFd fd_;
    std::filesystem::path marker_;
    UniqueFd marker_fd_;
    bool keep_ = false;
};

// Makes the cache folder `cache` when needed and a fresh folder inside it for a transfer that
// costs `incoming` on disk (`received_list_cost`). First the folders of transfers whose receiver
// died go, and those of earlier transfers are pruned to the newest few; then the cache and the
// transfer together may cost `limit`. What of the cache cannot be read is not counted, and warned
// about once.
Result<ReceivedFolder> create_received_folder_in(const std::filesystem::path& cache,
                                                 uint64_t incoming,
                                                 uint64_t limit = kClipboardCacheLimit);
// The same in the user's clipboard cache.
Result<ReceivedFolder> create_received_folder(uint64_t incoming,
                                              uint64_t limit = kClipboardCacheLimit);

}  // namespace quorvane::os
