// The main window's cache of thumbnail pictures, keyed by the thumbnail file's path.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/clock.h"
#include "os/gui_window.h"

namespace quorvane::ui {

struct CachedThumbnail {
    // As read at the last check; none when the file was missing or unreadable then.
    std::optional<std::filesystem::file_time_type> modified;
    // The picture made from the file, or none.
    std::shared_ptr<os::GuiTexture> picture;
    // When the file was last examined.
    MonotonicInstant checked_at;
};

using ThumbnailTextures = std::unordered_map<std::string, CachedThumbnail>;

}  // namespace quorvane::ui
