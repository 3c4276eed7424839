#include "desktop/host/registration_stand_in.h"

#include <algorithm>
#include <chrono>

#include "common/log.h"
#include "common/runtime/timeout.h"
#include "net/rendezvous/resolve_server_addr.h"
#include "net/rendezvous_connection.h"

namespace quorvane::host {
namespace {

constexpr std::string_view kTarget = "quorvane::host";
constexpr std::chrono::seconds kFirstPause{1};
constexpr std::chrono::seconds kLongestPause{30};

// One visit to the server; the error that ended it.
asio::awaitable<Error> visit_server(const std::string& server,
                                    const quorvane::net::SocketEndpoint& endpoint) {
    // Each awaitable is named first: g++ 12 destroys the temporaries of a co_await
    // expression twice.
    auto resolving = quorvane::net::rendezvous::resolve_server_addr(server);
    auto address = co_await std::move(resolving);
    if (!address) {
        co_return std::move(address).error();
    }
    auto anchors = quorvane::net::rendezvous_anchors();
    if (!anchors) {
        co_return std::move(anchors).error();
    }
    auto connecting = quorvane::net::connect_server(endpoint, *address, std::move(*anchors));
    auto connection = co_await std::move(connecting);
    if (!connection) {
        co_return std::move(connection).error();
    }
    log_info(kTarget, "сервер ID {} на связи; регистрация в этой сборке не выполняется", *address);
    co_return co_await connection->closed();
}

}  // namespace

asio::awaitable<void> host_registration_stand_in(
    std::string server, std::shared_ptr<quorvane::net::SocketEndpoint> endpoint,
    std::shared_ptr<HostState> state, quorvane::net::DeviceKey key, IssuedIdHook issued_id) {
    // What the driver will use to register and to announce the ID; unused until then.
    (void)state;
    (void)key;
    (void)issued_id;
    std::chrono::seconds pause = kFirstPause;
    for (;;) {
        Error ended = co_await visit_server(server, *endpoint);
        if (ended.is(ErrorKind::Cancelled)) {
            co_return;
        }
        log_warn(kTarget, "сервер ID «{}»: {}", server, ended.full());
        if (!co_await sleep_for(pause)) {
            co_return;
        }
        pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace quorvane::host
