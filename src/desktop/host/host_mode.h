// The console host (`quorvane host`): a host without a window that prints its session
// password and serves viewers on its UDP port until the process is asked to stop.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/runtime/runtime.h"
#include "desktop/config.h"
#include "desktop/host/host_services.h"
#include "desktop/host/host_state.h"
#include "net/device_key.h"
#include "net/endpoint.h"
#include "net/servers.h"

namespace quorvane::host {

// The close reason of the connections of a host that is stopped.
inline constexpr std::string_view kHostStoppedReason = "host stopped";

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
    // The ID server of this run and the settings, which keep the device key and receive
    // each issued ID.
    std::string server;
    config::Config settings;
};

// A host state as the command-line hosts (`host`, `selftest`) make it: the process's viewer
// registry, `password` as the one-time password, no permanent password, and a repaint
// notifier that does nothing, since no window shows the host.
std::shared_ptr<HostState> command_line_host_state(std::string password, CaptureSettings capture);

// Waits for the first stop signal and closes the endpoint's connections with `reason` at
// once: the viewers are told before the sessions unwind, which may take a while (a capture
// thread to stop), and the process may not outlive its stop limit.
asio::awaitable<void> close_on_stop_signal(std::shared_ptr<quorvane::net::SocketEndpoint> endpoint,
                                           std::string reason);

// The console host's body: opens the endpoint on `port`, keeps the host registered at
// `server` (each issued ID stored in `settings`) and serves viewers until the endpoint closes
// or a stop signal arrives (SIGINT, SIGTERM, SIGHUP: the endpoint's connections are then
// closed with "host stopped").
asio::awaitable<Status> serve_host_command(std::shared_ptr<HostState> state, uint16_t port,
                                           std::shared_ptr<const HostServices> services,
                                           std::string server,
                                           std::shared_ptr<config::SharedConfig> settings,
                                           quorvane::net::DeviceKey key);

// Prints the password, builds the host state with the process's viewer registry, reads the
// device key from the settings ("повреждён ключ устройства") and runs serve_host_command on
// `runtime`, blocking the calling thread.
Status run_host_mode(Runtime& runtime, const HostModeOptions& options);

}  // namespace quorvane::host
