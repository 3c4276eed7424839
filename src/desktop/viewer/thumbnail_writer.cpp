/*
 * Runs the thumbnail thread on demand and feeds it through a channel of one slot. The first frame
 * starts the worker, later ones reuse it, and the final call drops the sender and joins the
 * thread.
 */
#include "desktop/viewer/thumbnail_writer.h"

#include <system_error>

#include "common/log.h"
#include "common/runtime/thread.h"
#include "common/system_error.h"

namespace quorvane::viewer {

void ThumbnailWriter::start_thumbnail_worker() {
    if (sender_ || !has_path()) {
        return;
    }
    auto [sender, receiver] = make_channel<ThumbnailFrame>(1);
    try {
        // The body and path are copied, not moved, so a worker can be started again after a failed
        // start or a finished one.
        worker_ = spawn_thread(
            "thumbnail", [body = body_, path = path_, receiver = std::move(receiver)]() mutable {
                body(std::move(path), std::move(receiver));
            });
    } catch (const std::system_error& error) {
        log_warn("quorvane::thumbnails", "миниатюра: {}", os_error_text(error.code()));
        return;
    }
    // Kept only once the thread runs, so a set sender means there is a worker to receive.
    sender_ = std::move(sender);
}

void ThumbnailWriter::offer(ThumbnailFrame frame) {
    start_thumbnail_worker();
    if (sender_) {
        (void)sender_->try_send(std::move(frame));
    }
}

void ThumbnailWriter::send_thumbnail(std::optional<ThumbnailFrame> frame) {
    if (frame) {
        start_thumbnail_worker();
        if (sender_) {
            (void)sender_->blocking_send(std::move(*frame));
        }
    }
    sender_.reset();  // the last sender: the channel ends and the worker finishes
    if (worker_.joinable()) {
        worker_.join();
    }
}

}  // namespace quorvane::viewer
