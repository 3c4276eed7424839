// The viewer window's side of the thumbnail of the computer it shows: small RGBA pictures
// handed through a one-slot channel to thread "thumbnail", which writes the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/runtime/channel.h"

namespace quorvane::viewer {

// Pixels R, G, B, A, rows top to bottom without padding.
struct ThumbnailFrame {
    std::vector<uint8_t> rgba;
    uint32_t width = 0;
    uint32_t height = 0;
};

inline constexpr uint32_t kThumbnailMaxWidth = 480;
inline constexpr uint32_t kThumbnailMaxHeight = 270;

// The body of thread "thumbnail": writes every frame it receives to `path` until the channel
// ends.
using ThumbnailWorkerBody = std::function<void(std::string path, Receiver<ThumbnailFrame>)>;

class ThumbnailWriter {
  public:
    // Disabled with an empty path or without a worker body.
    ThumbnailWriter(std::string path, ThumbnailWorkerBody body)
        : path_(std::move(path)), body_(std::move(body)) {}
    ~ThumbnailWriter() { send_thumbnail(std::nullopt); }
    ThumbnailWriter(const ThumbnailWriter&) = delete;
    ThumbnailWriter& operator=(const ThumbnailWriter&) = delete;

    bool has_path() const { return !path_.empty() && body_ != nullptr; }
    const std::string& path() const { return path_; }

    // Starts thread "thumbnail" when it is not running; a thread that cannot start leaves the
    // writer not started.
    void start_thumbnail_worker();
    // Offers a frame without waiting: it is dropped while the slot is still full.
    void offer(ThumbnailFrame frame);
    // Hands over the last frame (waiting for the slot), then ends the worker and waits until
    // it has written everything.
    void send_thumbnail(std::optional<ThumbnailFrame> frame);

    std::optional<MonotonicInstant> last_sent;

  private:
    std::string path_;
    ThumbnailWorkerBody body_;
    std::optional<Sender<ThumbnailFrame>> sender_;
    std::thread worker_;
};

}  // namespace quorvane::viewer
