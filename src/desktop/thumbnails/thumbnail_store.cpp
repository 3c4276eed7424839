/*
 * Turns received frames into PNG files, one fixed path per computer. The worker thread takes
 * frames from a channel and saves them one at a time to the path it was given, which
 * thumbnail_path can derive. Each save writes a temporary file and renames it, so a reader never
 * meets a partial picture.
 */
#include "desktop/thumbnails/thumbnail_store.h"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/log.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/system_error.h"
#include "net/servers.h"
#include "os/linux/atomic_file.h"
#include "os/png/png_codec.h"

namespace quorvane::thumbnails {

namespace {

constexpr std::string_view kLogTarget = "quorvane::thumbnails";

}  // namespace

std::filesystem::path thumbnail_path(const std::filesystem::path& base, std::string_view server,
                                     std::string_view target) {
    // Hashing gives a name of fixed length without separators, whatever characters the server or
    // target contains.
    Sha256 digest;
    digest.add(net::computer_key(server, target));
    const Sha256Digest bytes = digest.finish();
    return base / kThumbnailFolder / (hex_string(bytes) + ".png");
}

Status save_thumbnail(const viewer::ThumbnailFrame& frame, const std::filesystem::path& path) {
    if (frame.width > viewer::kThumbnailMaxWidth || frame.height > viewer::kThumbnailMaxHeight) {
        return fail("миниатюра слишком большая");
    }
    // Widening to 64 bits first keeps the product from wrapping. A full 480 × 270 frame needs
    // 518400 bytes.
    if (frame.rgba.size() != static_cast<uint64_t>(frame.width) * frame.height * 4) {
        return fail("неполная миниатюра");
    }
    auto png = QV_TRY(os::encode_png(os::RgbaPicture{frame.width, frame.height, frame.rgba}));
    const std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        return fail("нет каталога миниатюр");
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return fail(os_error_text(error.value()));
    }
    std::filesystem::path temporary = path;
    // Replaces ".png", so the file stays in the same folder, as the rename needs, and two writers
    // do not share a name.
    temporary.replace_extension(fmt::format("{:016x}.tmp", random_u64()));
    if (const int written = os::write_new_file(temporary, png, 0600); written != 0) {
        return fail(os_error_text(written));  // write_new_file removes what it created
    }
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fail(os_error_text(error.value()));
    }
    return {};
}

void thumbnail_worker(std::string path, Receiver<viewer::ThumbnailFrame> frames) {
    // Ends when the channel gives no more frames; a failed save does not stop later ones.
    while (auto frame = frames.blocking_recv()) {
        if (auto saved = save_thumbnail(*frame, path); !saved) {
            log_warn(kLogTarget, "сохранить миниатюру: {}", saved.error().full());
        }
    }
}

}  // namespace quorvane::thumbnails
