/*
 * Reads small PNG files, turns them into textures and keeps those by path. Pictures can be decoded
 * ahead into CachedThumbnail::read_ahead without a GUI; thumbnail_texture later turns them into
 * textures, or reads the file itself when its modification time differs from the stored one. The
 * map belongs to the caller and has no lock, so one thread at a time may use it. remove_thumbnail
 * drops both the entry and the file.
 */
#include "desktop/ui/thumbnail_cache.h"

#include <array>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/system_error.h"
#include "desktop/thumbnails/thumbnail_store.h"
#include "desktop/viewer/thumbnail_writer.h"
#include "os/png/png_codec.h"

namespace quorvane::ui {

namespace {

constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The caller guarantees that at + 3 lies inside `bytes`.
uint32_t big_endian(const std::vector<uint8_t>& bytes, size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
           (uint32_t{bytes[at + 2]} << 8) | uint32_t{bytes[at + 3]};
}

// The sides from the header chunk, which a PNG must begin with.
bool header_sides_fit(const std::vector<uint8_t>& bytes) {
    // 24 bytes reach to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk type,
    // then width at 16 and height at 20.
    if (bytes.size() < 24 ||
        !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
        return false;
    }
    const uint32_t width = big_endian(bytes, 16);
    const uint32_t height = big_endian(bytes, 20);
    return width >= 1 && width <= viewer::kThumbnailMaxWidth && height >= 1 &&
           height <= viewer::kThumbnailMaxHeight;
}

// A missing file and an unreadable time both give nothing, which thumbnail_texture compares like
// any other stamp.
std::optional<std::filesystem::file_time_type> modification_time(const std::string& path) {
    std::error_code error;
    const auto time = std::filesystem::last_write_time(path, error);
    if (error) {
        return std::nullopt;
    }
    return time;
}

}  // namespace

std::optional<os::RgbaPicture> read_thumbnail_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    // One byte more than the limit, so that a file that is too large shows itself by filling the
    // buffer, without asking for its size.
    std::vector<uint8_t> bytes(thumbnails::kThumbnailFileLimit + 1);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets the end and fail bits, not the bad bit, so testing for
    // failure in general would reject ordinary thumbnails.
    if (file.bad()) {
        return std::nullopt;
    }
    bytes.resize(static_cast<size_t>(file.gcount()));
    // The sides are checked before decoding, so a small file that declares a huge picture is
    // turned down before its pixels are unpacked.
    if (bytes.size() > thumbnails::kThumbnailFileLimit || !header_sides_fit(bytes)) {
        return std::nullopt;
    }
    auto picture = os::check_png(bytes);
    if (!picture) {
        return std::nullopt;
    }
    return std::move(*picture);
}

// Both functions hold `context` by reference, so it must outlive the returned object.
ThumbnailGui window_thumbnail_gui(os::GuiContext& context) {
    ThumbnailGui gui;
    gui.make_picture = [&context](const os::RgbaPicture& picture) {
        auto texture = context.create_texture(picture.pixels, picture.width, picture.height);
        return texture ? *texture : std::shared_ptr<os::GuiTexture>();
    };
    gui.repaint_after = [&context](std::chrono::milliseconds delay) {
        context.request_repaint_after(delay);
    };
    return gui;
}

ThumbnailTextures read_thumbnails_ahead(const std::vector<std::string>& paths,
                                        const MonotonicClock& clock) {
    ThumbnailTextures textures;
    for (const std::string& path : paths) {
        CachedThumbnail& cached = textures[path];
        // Looked at again by the first frame, which makes the texture if the file is unchanged.
        cached.checked_at = clock.now() - kThumbnailRecheck - std::chrono::seconds(1);
        // The time is taken before the contents. If the file is replaced between the two reads,
        // the stored time is the older one and the next check reads the file again.
        cached.modified = modification_time(path);
        if (cached.modified) {
            cached.read_ahead = read_thumbnail_file(path);
        }
    }
    return textures;
}

std::shared_ptr<os::GuiTexture> thumbnail_texture(ThumbnailTextures& textures,
                                                  const std::string& path,
                                                  const ThumbnailGui& gui) {
    // Asked for before the early returns, so a window that is otherwise idle still draws again and
    // notices a changed file.
    if (gui.repaint_after) {
        gui.repaint_after(kThumbnailRecheck);
    }
    const MonotonicInstant now = gui.clock->now();
    auto [entry, added] = textures.try_emplace(path);
    CachedThumbnail& cached = entry->second;
    if (added) {
        cached.checked_at = now - kThumbnailRecheck - std::chrono::seconds(1);
    }
    if (now - cached.checked_at < kThumbnailRecheck) {
        return cached.picture;
    }
    // Set before the file is examined, so a missing or broken file also waits out the period.
    cached.checked_at = now;
    const auto modified = modification_time(path);
    // Two absent times are equal as well: a new entry whose file does not exist ends here with no
    // picture and no attempt to read.
    if (modified == cached.modified) {
        // The exchange empties read_ahead, so the decoded pixels are released after this one use.
        if (auto ahead = std::exchange(cached.read_ahead, std::nullopt);
            ahead && gui.make_picture) {
            cached.picture = gui.make_picture(*ahead);
        }
        return cached.picture;
    }
    // Stored even when decoding fails below, so a broken file is not decoded again until its time
    // changes.
    cached.modified = modified;
    cached.picture.reset();
    cached.read_ahead.reset();
    if (auto picture = read_thumbnail_file(path); picture && gui.make_picture) {
        cached.picture = gui.make_picture(*picture);
    }
    return cached.picture;
}

std::shared_ptr<os::GuiTexture> thumbnail_made_so_far(const ThumbnailTextures& textures,
                                                      const std::string& path) {
    const auto found = textures.find(path);
    return found != textures.end() ? found->second.picture : nullptr;
}

std::shared_ptr<os::GuiTexture> remove_thumbnail(ThumbnailTextures& textures,
                                                 const std::filesystem::path& base,
                                                 std::string_view server,
                                                 std::string_view address) {
    // The map's key is this path as a string, so callers of thumbnail_texture must use the same
    // spelling for the entry to be found here.
    const std::filesystem::path path = thumbnails::thumbnail_path(base, server, address);
    std::shared_ptr<os::GuiTexture> picture;
    if (auto found = textures.find(path.string()); found != textures.end()) {
        picture = std::move(found->second.picture);
        textures.erase(found);
    }
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        log_warn("quorvane::thumbnails", "удалить миниатюру: {}", os_error_text(error.value()));
    }
    return picture;
}

}  // namespace quorvane::ui
