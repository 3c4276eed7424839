// The main window's pictures of the thumbnail files: each file is looked at no more than
// once every 2 s and decoded only when its modification time changed, so a thumbnail that a
// viewer session writes, replaces or a removal deletes shows within about 2 s. GUI thread
// only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "os/clipboard_image.h"

namespace quorvane::ui {

// A picture the GUI can draw; releasing it releases the texture.
class ThumbnailPicture {
  public:
    ThumbnailPicture(uint32_t width, uint32_t height, uint64_t texture)
        : width_(width), height_(height), texture_(texture) {}
    virtual ~ThumbnailPicture() = default;
    ThumbnailPicture(const ThumbnailPicture&) = delete;
    ThumbnailPicture& operator=(const ThumbnailPicture&) = delete;

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint64_t texture() const { return texture_; }

  private:
    uint32_t width_;
    uint32_t height_;
    uint64_t texture_;
};

struct CachedThumbnail {
    // As read at the last look; none when the file was missing or could not be examined.
    std::optional<std::filesystem::file_time_type> modified;
    std::shared_ptr<ThumbnailPicture> picture;
    MonotonicInstant checked_at;
};

// Keyed by the thumbnail file's path.
using ThumbnailTextures = std::unordered_map<std::string, CachedThumbnail>;

inline constexpr std::chrono::seconds kThumbnailRecheck{2};

// What the cache needs of the GUI: its clock, the texture maker (linear filtering, clamped
// edges, no mipmaps) and a repaint request after a delay.
struct ThumbnailGui {
    const MonotonicClock* clock = &system_monotonic_clock();
    std::function<std::shared_ptr<ThumbnailPicture>(const os::RgbaPicture&, const std::string&)>
        make_picture;
    std::function<void(std::chrono::milliseconds)> repaint_after;
};

// The file's picture when it is a PNG of at most 1 MiB whose sides are 1 to 480 by 1 to 270,
// in 8-bit RGBA whatever its own format; nothing otherwise.
std::optional<os::RgbaPicture> read_thumbnail_file(const std::filesystem::path& path);

// The picture for the card whose thumbnail file is `path`, or none.
std::shared_ptr<ThumbnailPicture> thumbnail_texture(ThumbnailTextures& textures,
                                                    const std::string& path,
                                                    const ThumbnailGui& gui);

// Forgets the computer's picture and deletes its file; a failure other than a missing file
// is the warning "удалить миниатюру: {}".
void remove_thumbnail(ThumbnailTextures& textures, const std::filesystem::path& base,
                      std::string_view server, std::string_view address);

}  // namespace quorvane::ui
