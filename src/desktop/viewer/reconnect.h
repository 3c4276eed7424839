// The viewer session process: one window for the whole process, connection attempts one
// after another until the window closes, the host or the user ends the session, or the
// connection cannot be restored within two minutes of its loss.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/runtime/runtime.h"
#include "desktop/viewer/session_state.h"

namespace quorvane::viewer {

struct SessionSetup {
    ConnectTarget target;
    std::string password;
    std::string server;
    ViewOptions options;
    // Write the "connected\t…" line for a parent process.
    bool report = false;
    std::FILE* report_out = stdout;
    WindowOpener opener;
    ConnectionTimings timings;
    // SIGINT, SIGTERM and SIGHUP end the session as the window's close does (the connection
    // closed with its reason first), within the process's stop limit.
    bool end_on_stop_signal = false;
    // Where the wake profiles are kept; none: the user's settings folder.
    std::optional<std::filesystem::path> data_folder;
    os::ClipboardSource clipboard;
};

// Nothing when the session ended without error (window closed, run limit reached, password
// prompt cancelled or left empty); otherwise the final error.
asio::awaitable<Status> reconnect_session(SessionSetup setup);

// Runs the session on `runtime` with the real window, blocking the calling thread; with
// `report`, an error also goes to standard output as one "error\t…" line.
Status run_viewer_process(Runtime& runtime, const ConnectTarget& target, std::string password,
                          std::string server, const ViewOptions& options, bool report);

// The "error\t…" line for a parent process.
std::string error_report_line(const Error& error);

}  // namespace quorvane::viewer
