/*
 * Fills the table of system functions a viewer window calls, binding each entry to the real
 * implementation.
 */
#include "desktop/viewer/viewer_platform.h"

#include "desktop/clipboard/status.h"
#include "desktop/password_prompt/ask_new_password.h"
#include "desktop/thumbnails/thumbnail_store.h"

namespace quorvane::viewer {

ViewerPlatform system_viewer_platform() {
    ViewerPlatform platform;
    platform.screen_size = [] { return os::primary_screen_size(); };
    platform.open_window = [](const os::NativeWindowOptions& options) {
        return os::open_native_window(options);
    };
    platform.create_decoder = [] { return os::create_h264_decoder(); };
    // A plain pointer that the platform does not own: the clock must outlive every copy of the
    // table.
    platform.clock = &system_monotonic_clock();
    platform.clipboard_status = [] { return clipboard::clipboard_status_text(); };
    platform.ask_password = [] { return password_prompt::ask_new_password(); };
    platform.thumbnail_worker = thumbnails::thumbnail_worker;
    // The queue limits keep their defaults, 64 frames and 32 MiB.
    return platform;
}

}  // namespace quorvane::viewer
