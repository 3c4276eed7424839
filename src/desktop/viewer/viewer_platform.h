// What the viewer window takes from the system: its native window, the decoder, the clock and
// the neighbours it feeds (thumbnails, password prompt, clipboard status). Tests replace any
// of them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "desktop/viewer/thumbnail_writer.h"
#include "desktop/viewer/viewer_shared.h"
#include "os/ffmpeg/decoder_h264.h"
#include "os/window_native.h"

namespace quorvane::viewer {

struct ViewerPlatform {
    std::function<std::optional<os::WindowSize>()> screen_size;
    std::function<Result<std::unique_ptr<os::NativeWindow>>(const os::NativeWindowOptions&)>
        open_window;
    std::function<Result<os::H264Decoder>()> create_decoder;
    const MonotonicClock* clock = nullptr;
    // The body of thread "thumbnail"; none: no thumbnails are written.
    ThumbnailWorkerBody thumbnail_worker;
    // The re-prompt for a new password; none: the user gives none.
    PasswordAsker ask_password;
    // The clipboard's status line for the title and the full-screen strip; none: empty.
    std::function<std::string()> clipboard_status;
    FrameQueueLimits queue_limits;
};

// The real display, decoder and clock.
ViewerPlatform system_viewer_platform();

}  // namespace quorvane::viewer
