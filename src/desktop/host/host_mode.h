// The console host (`quorvane host`): a host without a window that prints its session
// password and serves viewers on its UDP port until the process is asked to stop.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/runtime/runtime.h"
#include "desktop/host/host_services.h"
#include "desktop/host/host_state.h"
#include "net/servers.h"

namespace quorvane::host {

struct HostModeOptions {
    // `--password`; absent draws a one-time password.
    std::optional<std::string> password;
    uint16_t port = quorvane::net::kDefaultHostPort;
    CaptureSettings capture;
    // The owner's permanent password from the settings, already unsealed.
    std::optional<std::string> permanent_password;
    // Where "Пароль: {}" goes.
    std::FILE* out = stdout;
    // The machine's parts; the real ones when unset.
    std::shared_ptr<const HostServices> services;
};

// A host state as the command-line hosts (`host`, `selftest`) make it: the process's viewer
// registry, `password` as the one-time password, no permanent password, and a repaint
// notifier that does nothing, since no window shows the host.
std::shared_ptr<HostState> command_line_host_state(std::string password, CaptureSettings capture);

// The console host's body: opens the endpoint on `port` and serves viewers until the
// endpoint closes or SIGINT/SIGTERM arrives (the endpoint's connections are then closed).
asio::awaitable<Status> serve_host_command(std::shared_ptr<HostState> state, uint16_t port,
                                           std::shared_ptr<const HostServices> services);

// Prints the password, builds the host state with the process's viewer registry and runs
// serve_host_command on `runtime`, blocking the calling thread.
Status run_host_mode(Runtime& runtime, const HostModeOptions& options);

}  // namespace quorvane::host
