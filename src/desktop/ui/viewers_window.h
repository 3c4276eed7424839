// The modal viewers dialog: who is connected to this PC, their permissions, disconnecting and
// blocking them, and lifting device blocks. Works the same whether this process or the system
// host serves the viewers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop/host/host_state.h"
#include "net/supervision_records.h"

namespace quorvane::ui {

struct MainApp;

// Whether the dialog is open (kept in the window's memory for this run only).
bool viewers_window_open();
void set_viewers_window_open(bool open);

// The message of the last owner action that failed; none after one that succeeded.
const std::optional<std::string>& viewer_action_error();

// Draws the dialog while it is open; the frame calls it after all panels.
void viewers_window(MainApp& app);

// The connected viewers with the policy, and the system host's message about the last action it
// failed to apply. Nothing while the system host serves without a fresh report of its viewers.
struct ViewersView {
    std::optional<quorvane::net::Snapshot> snapshot;
    std::optional<std::string> action_error;
};
ViewersView viewers_snapshot(const host::HostState& host, bool system_host_mode);

// Applies the action to this process's viewers, or hands it to the system host; the outcome is
// kept as `viewer_action_error`.
void send_viewer_action(host::HostState& host, bool system_host_mode, quorvane::net::Action action);

// Draws the stored action error in light red, if there is one.
void stored_error_label();

// A device identity as shown: its first 12 bytes, or the whole text when that would cut a
// character or it is no longer.
std::string short_device(std::string_view device);

}  // namespace quorvane::ui
