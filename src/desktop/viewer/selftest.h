// The self-test (`quorvane selftest`): a host on a free local port and an ordinary viewer
// session against it in the same process, with its window, for a fixed time. What it
// measures is what every viewer window logs once a second; it prints nothing of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/runtime/runtime.h"
#include "desktop/host/host_services.h"
#include "desktop/host/host_state.h"
#include "desktop/mode.h"
#include "desktop/viewer/session_state.h"

namespace quorvane::viewer {

// The ID server must issue the host its device ID within this time.
inline constexpr std::chrono::seconds kSelftestIdWait{15};

struct SelftestSetup {
    mode::SelftestOptions options;
    // The ID server of this run.
    std::string server;
    host::CaptureSettings capture;
    // The machine's parts for the host; the real ones when unset.
    std::shared_ptr<const host::HostServices> host_services;
    // The viewer window; the real one when unset.
    WindowOpener opener;
};

// Nothing when the viewer session ended without error (run limit, window closed); otherwise
// the error of the step that failed: the host endpoint, the device key, "регистрация не
// удалась", "сервер ID не ответил", or the viewer session's.
asio::awaitable<Status> run_selftest(SelftestSetup setup);

// Runs the self-test on `runtime`, blocking the calling thread.
Status run_selftest_process(Runtime& runtime, const mode::SelftestOptions& options,
                            std::string server, const host::CaptureSettings& capture);

}  // namespace quorvane::viewer
