// The windowed program's own host: its endpoint, the listener and the registration task,
// started at the windowed start and again when the system host stops serving this PC.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/runtime/runtime.h"
#include "common/runtime/task.h"
#include "desktop/config.h"
#include "desktop/host/host_services.h"
#include "desktop/host/host_state.h"
#include "net/device_key.h"
#include "net/endpoint.h"

namespace quorvane::ui {

struct InProcessHosting {
    std::shared_ptr<quorvane::net::SocketEndpoint> endpoint;
    TaskHandle<Status> listener;
    TaskHandle<void> registration;
};

// Opens the endpoint on `port` and spawns the listener and the registration on `runtime`.
// Fails only when the endpoint cannot be opened.
Result<InProcessHosting> start_in_process_host(Runtime& runtime, uint16_t port,
                                               std::shared_ptr<host::HostState> host,
                                               std::shared_ptr<const host::HostServices> services,
                                               const std::string& server,
                                               std::shared_ptr<config::SharedConfig> config,
                                               quorvane::net::DeviceKey key);

// "Не удалось открыть порт {}: Quorvane уже запущен?"
std::string port_taken_text(uint16_t port);

}  // namespace quorvane::ui
