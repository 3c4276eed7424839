// The self-test (`quorvane selftest`): a host on a free local port and an ordinary viewer
// session against it in the same process, with its window, for a fixed time. What it
// measures is what every viewer window logs once a second; it prints nothing of its own.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/runtime/runtime.h"
#include "desktop/host/host_state.h"
#include "desktop/mode.h"

namespace quorvane::viewer {

// The ID server must issue the host its device ID within this time.
inline constexpr std::chrono::seconds kSelftestIdWait{15};

// Nothing when the viewer session ended without error (run limit, window closed); otherwise
// the error of the step that failed: the host endpoint, the device key, "регистрация не
// удалась", "сервер ID не ответил", or the viewer session's.
asio::awaitable<Status> run_selftest(mode::SelftestOptions options, std::string server,
                                     host::CaptureSettings capture);

// Runs the self-test on `runtime`, blocking the calling thread.
Status run_selftest_process(Runtime& runtime, const mode::SelftestOptions& options,
                            std::string server, const host::CaptureSettings& capture);

}  // namespace quorvane::viewer
