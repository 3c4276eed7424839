/*
 * Opens one socket endpoint, spawns the viewer listener and the ID registration on it, and returns
 * the three handles together. The endpoint comes first because both tasks take it, so a failure to
 * open it leaves nothing spawned.
 */
#include "desktop/ui/in_process_host.h"

#include <fmt/core.h>

#include "desktop/host/listener.h"
#include "desktop/host/registration_loop.h"

namespace quorvane::ui {

Result<InProcessHosting> start_in_process_host(Runtime& runtime, uint16_t port,
                                               std::shared_ptr<host::HostState> host,
                                               std::shared_ptr<const host::HostServices> services,
                                               const std::string& server,
                                               std::shared_ptr<config::SharedConfig> config,
                                               quorvane::net::DeviceKey key) {
    InProcessHosting hosting;
    hosting.endpoint = QV_TRY(quorvane::net::open_host_endpoint(runtime.executor(), port, false));
    // `host` is still needed by the registration call below, so it is moved only there; `services`
    // has its last use here.
    hosting.listener =
        runtime.spawn(host::listen_viewers(hosting.endpoint, host, std::move(services)));
    hosting.registration = runtime.spawn(host::host_registration_loop_remembering_id(
        server, std::move(config), hosting.endpoint, std::move(host), std::move(key)));
    return hosting;
}

std::string port_taken_text(uint16_t port) {
    return fmt::format("Не удалось открыть порт {}: Quorvane уже запущен?", port);
}

}  // namespace quorvane::ui
