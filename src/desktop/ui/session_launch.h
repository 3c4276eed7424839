// Starting a viewer session from the main window: the program runs again as a `session` child
// with the password on its standard input (never in its arguments), and a watcher thread turns
// the child's report lines into the window's SessionLaunchState and the saved computers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/guarded.h"
#include "desktop/config.h"
#include "desktop/ui/gui_context_cell.h"
#include "desktop/ui/session_launch_state.h"

namespace quorvane::ui {

struct MainApp;

// Saved computers kept after a connection adds one.
inline constexpr size_t kMaxSavedComputers = 12;

// Checks the target and starts the child with the target, server, password and remember
// choice of `app`; every outcome lands in `app.session`. GUI thread; never while Starting.
void launch_session(MainApp& app);

// Sends signal `number` to every session child that still runs: each viewer window then
// closes its connection as it does when its own process is asked to stop. Any thread.
void pass_signal_to_sessions(int number);

// The child's arguments after the program: the role, the trimmed target, the server as it
// stands and the quality.
std::vector<std::string> session_arguments(std::string_view target_text,
                                           std::string_view server_text, std::string_view quality);

// One line of the child's report.
struct SessionReport {
    enum class Kind { Connected, Error, Other };
    Kind kind = Kind::Other;
    std::string text;  // after the tab
};
SessionReport parse_session_report(std::string_view line);

// What the launch had when the child started, for the watcher.
struct LaunchedSession {
    std::string target_text;
    std::string server_text;
    std::string password_text;
    bool remember_password = false;
};

// A "connected" report: puts the computer at the front of the saved ones (at most 12, keeping
// its favourite mark), stores or forgets the remembered password and saves; the caller holds
// the settings' lock. Save failures are logged.
void record_connected_session(config::Config& settings, const LaunchedSession& launched,
                              std::string_view text, uint64_t now_seconds);

// The state a child leaves when it ends: its last error line, else its exit.
SessionLaunchState ended_session_state(const std::optional<std::string>& error_message,
                                       const Result<std::optional<int>>& exit);

}  // namespace quorvane::ui
