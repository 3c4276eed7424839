// The main window's cache of thumbnail pictures, keyed by the thumbnail file's path. Each
// file is looked at no more than once every 2 s and decoded only when its modification time
// changed, so a thumbnail that a viewer session writes, replaces or a removal deletes shows
// within about 2 s. GUI thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "os/clipboard_image.h"
#include "os/gui_window.h"

namespace quorvane::ui {

struct CachedThumbnail {
    // As read at the last check; none when the file was missing or unreadable then.
    std::optional<std::filesystem::file_time_type> modified;
    // The picture made from the file, or none.
    std::shared_ptr<os::GuiTexture> picture;
    // Read ahead of the window (read_thumbnails_ahead), its texture not made yet.
    std::optional<os::RgbaPicture> read_ahead;
    // When the file was last examined.
    MonotonicInstant checked_at;
};

using ThumbnailTextures = std::unordered_map<std::string, CachedThumbnail>;

inline constexpr std::chrono::seconds kThumbnailRecheck{2};

// What the cache needs of the GUI: its clock, the texture maker and a repaint request after
// a delay.
struct ThumbnailGui {
    const MonotonicClock* clock = &system_monotonic_clock();
    std::function<std::shared_ptr<os::GuiTexture>(const os::RgbaPicture&)> make_picture;
    std::function<void(std::chrono::milliseconds)> repaint_after;
};

// The window's own: the system clock and the textures and repaints of `context`.
ThumbnailGui window_thumbnail_gui(os::GuiContext& context);

// The file's picture when it is a PNG of at most 1 MiB whose sides are 1 to 480 by 1 to 270,
// in 8-bit RGBA whatever its own format; nothing otherwise.
std::optional<os::RgbaPicture> read_thumbnail_file(const std::filesystem::path& path);

// The cache filled with the pictures of the thumbnail files at `paths`, read on any thread
// before the window draws: the first frame then only makes their textures, unless a file
// changed in between.
ThumbnailTextures read_thumbnails_ahead(const std::vector<std::string>& paths,
                                        const MonotonicClock& clock);

// The picture for the card whose thumbnail file is `path`, or none.
std::shared_ptr<os::GuiTexture> thumbnail_texture(ThumbnailTextures& textures,
                                                  const std::string& path, const ThumbnailGui& gui);
// The picture already made for `path`, or none, for a card out of view: its file is looked at
// and its texture made once it comes into view (a texture costs time on a software GL driver,
// and the first frame would otherwise make one for every saved computer).
std::shared_ptr<os::GuiTexture> thumbnail_made_so_far(const ThumbnailTextures& textures,
                                                      const std::string& path);

// Forgets the computer's picture and deletes its file; a failure other than a missing file
// is the warning "удалить миниатюру: {}". The forgotten picture is handed back: the frame
// being drawn may still show it, so the caller keeps it until that frame is on the screen.
[[nodiscard]] std::shared_ptr<os::GuiTexture> remove_thumbnail(ThumbnailTextures& textures,
                                                               const std::filesystem::path& base,
                                                               std::string_view server,
                                                               std::string_view address);

}  // namespace quorvane::ui
