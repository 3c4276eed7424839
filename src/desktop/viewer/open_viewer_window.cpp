#include "desktop/viewer/open_viewer_window.h"

#include <system_error>

#include "common/runtime/thread.h"
#include "common/system_error.h"
#include "desktop/viewer/viewer_window.h"

namespace quorvane::viewer {

Result<OpenedViewer> open_viewer_window(ViewerWindowParams params, WindowSender sender) {
    return open_viewer_window(std::move(params), std::move(sender), system_viewer_platform());
}

Result<OpenedViewer> open_viewer_window(ViewerWindowParams params, WindowSender sender,
                                        ViewerPlatform platform) {
    auto shared = std::make_shared<ViewerWindowShared>(platform.queue_limits);
    auto [report_sender, report_receiver] = make_oneshot<EndReport>();
    auto handle = std::make_shared<ViewerUiHandle>(shared, platform.ask_password);
    try {
        handle->own_thread(spawn_thread(
            "viewer",
            [params = std::move(params), shared, sender = std::move(sender),
             report = std::move(report_sender), platform = std::move(platform)]() mutable {
                // A window that ended by its loop has sent its end marker; one that never
                // opened, or failed, has not. The session learns of both through the marker,
                // and finds the reason in the end report, which goes first.
                WindowSender marker = sender;
                try {
                    Result<std::optional<std::string>> outcome =
                        run_viewer_window(std::move(params), shared, std::move(sender), platform);
                    if (outcome) {
                        (void)report.send(EndReport{});
                        return;
                    }
                    (void)report.send(EndReport(fail(std::move(outcome).error())));
                } catch (...) {
                    // The thread died: no report, which the session reads as a crash.
                    report = EndReportSender();
                }
                (void)marker.send(WindowItem());
            }));
    } catch (const std::system_error& error) {
        return failf("поток окна просмотра не запустился: {}", os_error_text(error.code()));
    }
    return OpenedViewer{std::move(handle), std::move(report_receiver)};
}

}  // namespace quorvane::viewer
