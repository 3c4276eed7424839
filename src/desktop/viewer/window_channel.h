// The channels from the viewer window back to its session: the window channel (messages for
// the host, then the end marker) and the one-shot end report of thread "viewer".
#pragma once

#include <mutex>
#include <optional>

#include "common/error.h"
#include "common/runtime/channel.h"
#include "common/runtime/oneshot.h"
#include "proto/session_messages.h"

namespace quorvane::viewer {

// A message for the host, or the end marker (no message): the window's last item, sent once
// its native window is gone.
using WindowItem = std::optional<quorvane::proto::ViewerMessage>;
using WindowSender = UnboundedSender<WindowItem>;
using WindowReceiver = Receiver<WindowItem>;

// Sends the end marker once, from any thread, for whichever finds the window's end first: its
// own thread as it ends, or the thread that sees the native window go while the window's own
// is still busy with a frame.
class WindowEndMarker {
  public:
    explicit WindowEndMarker(WindowSender sender) : sender_(std::move(sender)) {}

    void send() {
        std::lock_guard lock(mutex_);
        if (sender_) {
            (void)sender_->send(WindowItem());
            sender_.reset();
        }
    }

  private:
    std::mutex mutex_;
    std::optional<WindowSender> sender_;
};

// How thread "viewer" ended: a normal end, or the error the window failed with. A report
// channel closed without a report means the thread died.
using EndReport = Status;
using EndReportSender = OneshotSender<EndReport>;
using EndReportReceiver = OneshotReceiver<EndReport>;

// The session's text for a window thread that ended without a report.
inline constexpr const char* kViewerWindowCrashed = "окно просмотра упало";

}  // namespace quorvane::viewer
