#include "desktop/viewer/selftest.h"
#include "common/latency_trace.h"

#include <chrono>

#include <asio/ip/address_v4.hpp>
#include <asio/this_coro.hpp>

#include "common/runtime/channel.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "desktop/host/host_mode.h"
#include "desktop/host/listener.h"
#include "desktop/host/registration_loop.h"
#include "desktop/viewer/open_viewer_window.h"
#include "desktop/viewer/reconnect.h"
#include "net/device_key.h"
#include "net/endpoint.h"
#include "net/one_time_password.h"

namespace quorvane::viewer {
namespace {

// The first device ID the host's registration reports.
asio::awaitable<Result<uint64_t>> issued_id(Receiver<uint64_t>& ids) {
    auto first = co_await with_timeout(ids.recv(), kSelftestIdWait);
    if (first) {
        co_return *first;
    }
    if (first.error().is(ErrorKind::Timeout)) {
        co_return fail("сервер ID не ответил");
    }
    if (first.error().is(ErrorKind::Cancelled)) {
        co_return fail(std::move(first).error());
    }
    co_return fail("регистрация не удалась");
}

// Registers the host under a fresh device key and waits for its ID.
asio::awaitable<Result<ConnectTarget>> target_by_id(
    const std::string& server, const std::shared_ptr<quorvane::net::SocketEndpoint>& endpoint,
    const std::shared_ptr<host::HostState>& state) {
    auto key = quorvane::net::load_device_key();
    if (!key) {
        co_return fail(std::move(key).error());
    }
    auto channel = make_unbounded_channel<uint64_t>();
    UnboundedSender<uint64_t> sender = std::move(channel.first);
    host::IssuedIdHook hook = [sender](uint64_t id) mutable { (void)sender.send(id); };
    sender = {};
    // Runs as long as the process: the host stays registered while the viewer uses the ID.
    auto executor = co_await asio::this_coro::executor;
    spawn(executor,
          host::host_registration_loop(server, endpoint, state, std::move(*key), std::move(hook)))
        .detach();
    // The receiving side goes with this call, whatever its outcome.
    Receiver<uint64_t> ids = std::move(channel.second);
    auto id = co_await issued_id(ids);
    ids = {};
    if (!id) {
        co_return fail(std::move(id).error());
    }
    co_return ConnectTarget{*id};
}

// Waits, within `limit`, until the host has no admitted session left: each
// one joins its capture thread as it ends, so none still works on the display
// while the process ends.
asio::awaitable<void> host_sessions_ended(const host::HostState& state,
                                          std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!state.sessions.lock()->empty() && std::chrono::steady_clock::now() < until) {
        if (!co_await sleep_for(std::chrono::milliseconds(20))) {
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<Status> run_selftest(mode::SelftestOptions options, std::string server,
                                     host::CaptureSettings capture) {
    auto executor = co_await asio::this_coro::executor;
    const std::string password = quorvane::net::new_one_time_password();

    auto opened = quorvane::net::open_host_endpoint(executor, 0, options.tcp);
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    std::shared_ptr<quorvane::net::SocketEndpoint> endpoint = std::move(*opened);
    auto local = endpoint->local_addr();
    if (!local) {
        co_return fail(std::move(local).error());
    }
    auto state = host::command_line_host_state(password, capture);
    const auto services = host::system_host_services();
    // The host serves until the viewer's session ends, like the console host.
    spawn(executor, host::listen_viewers(endpoint, state, services)).detach();

    ConnectTarget target{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), local->port())};
    if (options.by_id) {
        auto by_id = co_await target_by_id(server, endpoint, state);
        if (!by_id) {
            co_return fail(std::move(by_id).error());
        }
        target = *by_id;
    }

    SessionSetup session;
    session.target = target;
    session.password = password;
    session.server = std::move(server);
    session.options.quality = quorvane::proto::Quality::Auto{};
    session.options.duration_seconds = options.seconds;
    session.options.view_only = true;
    session.options.relay_only = options.relay;
    session.options.tcp_only = options.tcp;
    session.report = false;
    session.opener = [](ViewerWindowParams params, WindowSender sender) {
        return open_viewer_window(std::move(params), std::move(sender));
    };
    // Named first: g++ 12 destroys the temporaries of a co_await expression twice.
    asio::awaitable<Status> running = reconnect_session(std::move(session));
    Status result = co_await std::move(running);
    // The viewer has closed its connection: the host's session hears of it in its own time
    // and ends as a viewer that left. Only then does the endpoint close, so that no session
    // takes the host's own close for a broken connection.
    co_await host_sessions_ended(*state,
                                 services->timings.viewer_leave + services->timings.capture_stop);
    // Then any session still there ends with its connection; each has its time to stop its
    // capture.
    quorvane::net::close_endpoint(*endpoint, "");
    co_await host_sessions_ended(*state, services->timings.capture_stop + std::chrono::seconds(2));
    co_return result;
}

Status run_selftest_process(Runtime& runtime, const mode::SelftestOptions& options,
                            std::string server, const host::CaptureSettings& capture) {
    Status result = runtime.block_on(run_selftest(options, std::move(server), capture));
    latency::write_trace_file();
    return result;
}

}  // namespace quorvane::viewer
