// The windowed program (no command word): one copy per desktop session, the tray, the
// in-process host unless the system host serves this PC, the main window's background jobs,
// and the main window on this thread until its loop ends.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/runtime/runtime.h"
#include "desktop/config.h"
#include "desktop/host/host_state.h"

namespace quorvane::windowed {

struct WindowedOptions {
    host::CaptureSettings capture;
    uint16_t port = 0;
    // This run's ID server.
    std::string server;
    // `--tray`: start hidden in the tray.
    bool tray = false;
};

Status run_windowed(Runtime& runtime, const WindowedOptions& options, config::Config settings);

}  // namespace quorvane::windowed
