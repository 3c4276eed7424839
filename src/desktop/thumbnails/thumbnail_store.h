// The thumbnail files of saved computers, shared by the viewer window that writes them and
// the main window that shows them: one PNG (8-bit RGBA, at most 480 × 270) per computer in
// "thumbnails" of the per-user data folder, named by the SHA-256 of the computer's key and
// always replaced whole by a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/runtime/channel.h"
#include "desktop/viewer/thumbnail_writer.h"

namespace quorvane::thumbnails {

inline constexpr std::string_view kThumbnailFolder = "thumbnails";
// A file above this is not read.
inline constexpr uint64_t kThumbnailFileLimit = 1048576;

// base / "thumbnails" / the 64 hexadecimal digits of SHA-256(computer_key(server, target))
// followed by ".png". A bare ID and the same ID in groups give the same file.
std::filesystem::path thumbnail_path(const std::filesystem::path& base, std::string_view server,
                                     std::string_view target);

// Checks the frame's size, encodes it and replaces the file at `path` through a temporary
// file beside it ("<digest>.<16 hex digits>.tmp"); a failure leaves the old file and no
// temporary one.
Status save_thumbnail(const viewer::ThumbnailFrame& frame, const std::filesystem::path& path);

// The body of thread "thumbnail": saves every frame until the channel ends; a failed save is
// a warning "сохранить миниатюру: …".
void thumbnail_worker(std::string path, Receiver<viewer::ThumbnailFrame> frames);

}  // namespace quorvane::thumbnails
