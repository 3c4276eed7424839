// What a viewer session keeps across its connection attempts and lends to each of them:
// the user's choices, the window and its channels, the report cell for the parent process.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/runtime/channel.h"
#include "common/runtime/oneshot.h"
#include "desktop/command_line.h"
#include "desktop/viewer/live_connection.h"
#include "desktop/viewer/open_viewer_window.h"
#include "desktop/viewer/recovery_plan.h"
#include "desktop/viewer/viewer_ui.h"
#include "desktop/viewer/window_channel.h"
#include "desktop/viewer/window_params.h"
#include "net/auth.h"
#include "net/socket_address.h"
#include "os/clipboard.h"
#include "proto/session_messages.h"

namespace quorvane::viewer {

using namespace std::chrono_literals;
using command_line::ConnectTarget;
using command_line::ViewOptions;

// The user's choices and whether a connection takes window messages now. Locked briefly,
// never across an await.
struct ViewerControl {
    quorvane::proto::Quality quality;
    bool listen = true;
    bool microphone = false;
    bool connected = false;
};
struct ViewerControlCell {
    std::mutex mutex;
    ViewerControl value;
};

// Window messages on their way to the current connection.
using ConnectionSender = UnboundedSender<quorvane::proto::ViewerMessage>;
using ConnectionReceiver = Receiver<quorvane::proto::ViewerMessage>;

// Opens the window on the first connection.
using WindowOpener = std::function<Result<OpenedViewer>(ViewerWindowParams, WindowSender)>;

// The window once opened, or the opener that will open it.
struct WindowSlot {
    std::shared_ptr<ViewerUi> ui;
    std::optional<EndReportReceiver> end_report;
    WindowOpener opener;
};

// Fires once, at the first video frame of an attempt.
struct FirstFrame {
    bool received = false;
    std::optional<OneshotSender<bool>> signal;
};

// How long the steps of a connection may take; tests shorten them.
struct ConnectionTimings {
    using Duration = std::chrono::steady_clock::duration;
    Duration direct_connect = 10s;
    Duration password_exchange = quorvane::net::kViewerLoginDeadline;
    Duration video_stream = 15s;
    Duration host_silence = 8s;
    Duration ping_period = 500ms;
    // How long a lost session is tried again.
    Duration recovery = kRecoveryWindow;
};

// What the session lends to each attempt.
struct SessionContext {
    std::string server;
    ConnectTarget target;
    std::string password;
    ViewOptions options;
    // Holds "report to the parent" until the first successful password exchange.
    std::optional<bool> report_once;
    std::FILE* report_out = stdout;
    std::shared_ptr<ViewerControlCell> control = std::make_shared<ViewerControlCell>();
    WindowSlot window;
    WindowSender window_sender;
    ClockOffsetCell clock_offset = std::make_shared<std::atomic<int64_t>>(0);
    ConnectionReceiver connection_rx;
    ConnectionTimings timings;
    // Where the wake profiles are kept; none: the user's settings folder.
    std::optional<std::filesystem::path> data_folder;
    // The desktop's clipboard for the plain-text sync; none: no sync.
    os::ClipboardSource clipboard;
    // The ID server that relayed the previous connection; it is asked last next time.
    std::optional<quorvane::net::SocketAddress> last_relay_server;
    // Shared: the running attempt's connection, for a stop signal to close.
    std::shared_ptr<LiveConnection> live = std::make_shared<LiveConnection>();
};

}  // namespace quorvane::viewer
