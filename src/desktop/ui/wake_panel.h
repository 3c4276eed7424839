// The wake area of the home panel: the wake row for the typed computer, its status line, and
// the two wake windows, with the worker that runs one wake at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/runtime/channel.h"
#include "net/wol/wake_profile.h"
#include "net/wol/wake_store.h"

namespace quorvane::ui {

// One message of a running wake job.
struct WakeJobUpdate {
    // True on the job's last message.
    bool done = false;
    std::string text;
};

struct RunningWake {
    // The target key the wake was started for.
    std::string job_key;
    Receiver<WakeJobUpdate> updates;
};

struct WakePanel {
    MonotonicInstant last_refresh;
    quorvane::net::wol::Profile profile;
    quorvane::net::wol::WakeStore store;
    std::string target_key;
    std::string status;
    std::optional<RunningWake> running;
    bool edited = false;
    bool howto_open = false;
    bool settings_open = false;
};

// A panel with the profiles of "wake.json" in the per-user data folder.
WakePanel make_wake_panel(const std::filesystem::path& data_folder);

struct MainApp;

// Draws the wake row, its status line and the wake windows for the typed target; the home
// panel calls it below the new-connection block while a target is typed.
void show_wake_panel(MainApp& app, const std::string& server_text, const std::string& target_text);

}  // namespace quorvane::ui
