/*
 * Runs a host from the command line: run_host_mode prepares the password, the shared state and the
 * key on the calling thread, then blocks on serve_host_command. That coroutine opens the endpoint,
 * detaches the registration loop and races listening for viewers against the stop signal. The
 * endpoint and the host state are held through shared pointers, so the detached loop can outlast
 * the coroutine that spawned it.
 */
#include "desktop/host/host_mode.h"

#include <asio/this_coro.hpp>

#include "common/runtime/select.h"
#include "common/runtime/stop_signal.h"
#include "common/runtime/task.h"
#include "desktop/host/listener.h"
#include "desktop/host/registration_loop.h"
#include "desktop/tray/viewer_indicator_thread.h"
#include "net/endpoint.h"
#include "net/one_time_password.h"
#include "net/process_supervision.h"

namespace quorvane::host {

asio::awaitable<void> close_on_stop_signal(std::shared_ptr<quorvane::net::SocketEndpoint> endpoint,
                                           std::string reason) {
    // Awaited apart: g++ 12 mishandles a co_await inside a condition.
    const int number = co_await wait_for_stop_signal();
    if (number != 0) {
        quorvane::net::close_endpoint(*endpoint, reason);
        // Asked on the endpoint's strand after the close: once it answers, every connection's
        // close has been sent, and the stop ends as a clean one whatever is left of it.
        (void)co_await endpoint->endpoint.connections_held();
        stop_closed_with_peers();
    }
}

asio::awaitable<Status> serve_host_command(std::shared_ptr<HostState> state, uint16_t port,
                                           std::shared_ptr<const HostServices> services,
                                           std::string server,
                                           std::shared_ptr<config::SharedConfig> settings,
                                           quorvane::net::DeviceKey key) {
    auto executor = co_await asio::this_coro::executor;
    // Opened first, so that a port that cannot be had ends the command before the registration
    // loop starts.
    auto opened = quorvane::net::open_host_endpoint(executor, port, false);
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    auto endpoint = std::move(*opened);
    // Runs as long as the runtime.
    spawn(executor, host_registration_loop_remembering_id(std::move(server), std::move(settings),
                                                          endpoint, state, std::move(key)))
        .detach();
    // Whichever finishes first decides the result: index 0 is the listener, whose status is passed
    // on, while a stop signal gives a plain success.
    auto ended =
        co_await quorvane::select(listen_viewers(endpoint, state, services),
                                  close_on_stop_signal(endpoint, std::string(kHostStoppedReason)));
    // Needed when the listener ended by itself or the signal wait returned 0, as
    // close_on_stop_signal has closed nothing then.
    quorvane::net::close_endpoint(*endpoint, kHostStoppedReason);
    if (ended.index() == 0) {
        co_return std::get<0>(std::move(ended));
    }
    co_return Status{};
}

std::shared_ptr<HostState> command_line_host_state(std::string password, CaptureSettings capture) {
    return create_host_state(std::move(password), RepaintNotifier{},
                             quorvane::net::process_supervision(), capture);
}

Status run_host_mode(Runtime& runtime, const HostModeOptions& options) {
    const std::string password =
        options.password ? *options.password : quorvane::net::new_one_time_password();
    std::fprintf(options.out, "Пароль: %s\n", password.c_str());
    // Output to a pipe or file is fully buffered, and block_on below holds this thread while the
    // host serves; without the flush the password could stay unseen.
    std::fflush(options.out);

    auto services = options.services ? options.services : system_host_services();
    auto state = command_line_host_state(password, options.capture);
    // The owner sees how many viewers are connected until this command returns.
    tray::ViewerIndicatorThread indicator(state->supervision);
    *state->permanent_password.write() = options.permanent_password;
    // Parsed before block_on, so a damaged key ends the command with no port opened, though the
    // password has been printed by then.
    auto key = quorvane::net::DeviceKey::from_pkcs8(options.settings.key);
    if (!key) {
        return fail("повреждён ключ устройства");
    }
    auto settings = std::make_shared<config::SharedConfig>(options.settings);
    auto served =
        runtime.block_on(serve_host_command(state, options.port, std::move(services),
                                            options.server, std::move(settings), std::move(*key)));
    unwind_after_stop();
    return served;
}

}  // namespace quorvane::host
