// The window opener: starts thread "viewer" with the window and gives the session its handle
// and the window's end report.
#pragma once

#include <memory>

#include "common/error.h"
#include "desktop/viewer/viewer_platform.h"
#include "desktop/viewer/viewer_ui.h"
#include "desktop/viewer/window_channel.h"
#include "desktop/viewer/window_params.h"

namespace quorvane::viewer {

struct OpenedViewer {
    std::shared_ptr<ViewerUi> ui;
    EndReportReceiver end_report;
};

// Opens the window on the real display.
Result<OpenedViewer> open_viewer_window(ViewerWindowParams params, WindowSender sender);
Result<OpenedViewer> open_viewer_window(ViewerWindowParams params, WindowSender sender,
                                        ViewerPlatform platform);

}  // namespace quorvane::viewer
