// Once a second the window delivers finished service jobs' texts and follows who hosts this
// PC: its own in-process host, or the system host of the service. When the system host serves,
// the window's host stops, the system host's settings file is kept in step with the window's
// settings and its status is mirrored into the window's HostDisplayStatus; when it stops,
// the window hosts again.
#pragma once

#include <cstdint>
#include <optional>

#include "desktop/host/host_state.h"
#include "desktop/unattended/system_host_status.h"

namespace quorvane::ui {

struct MainApp;

// The home panel and the host panel call this before they draw anything. GUI thread.
void poll_host_mode(MainApp& app);

// The system host's report as the window shows it; `now_ms` 0 means the clock reads a time
// before 1970 (the report then counts as fresh).
void mirror_system_host_status(host::HostDisplayStatus& status, const unattended::Status& report,
                               uint64_t now_ms);

}  // namespace quorvane::ui
