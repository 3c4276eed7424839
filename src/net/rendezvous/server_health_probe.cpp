// The server health round of the presence monitor.
#include <memory>
#include <variant>

#include <asio/this_coro.hpp>

#include "common/runtime/task.h"
#include "net/rendezvous/presence.h"
#include "net/rendezvous/server_health.h"

namespace quorvane::net::rendezvous {
namespace {

// One status question to one server; the record is written as soon as the answer (or its
// absence) is known. The endpoint is shared so that a cancelled round cannot pull it away
// from an exchange that is still ending.
asio::awaitable<void> probe_one_server(std::shared_ptr<quorvane::net::SocketEndpoint> endpoint,
                                       quorvane::net::SocketAddress server,
                                       PresenceServices services) {
    quorvane::proto::RvClientMessage question{quorvane::proto::RvClientMessage::GetStatus{}};
    auto answer = co_await services.exchange(*endpoint, server, std::move(question));
    std::optional<uint64_t> rtt_us;
    if (answer &&
        std::holds_alternative<quorvane::proto::RvServerMessage::Status>(answer->message.value)) {
        rtt_us = answer->rtt_us;
    }
    record_server_health(*server_health().lock(), server, rtt_us, services.clock->now());
}

}  // namespace

asio::awaitable<Status> probe_server_health(std::string server, PresenceServices services) {
    auto address = co_await services.resolve(std::move(server));
    if (!address) {
        co_return fail(std::move(address).error());
    }
    auto executor = co_await asio::this_coro::executor;
    auto bound = services.bind(executor, address->address().is_v6());
    if (!bound) {
        co_return fail(std::move(bound).error());
    }
    auto endpoint = std::make_shared<quorvane::net::SocketEndpoint>(std::move(*bound));
    std::vector<TaskHandle<void>> exchanges;
    for (const auto& member : services.pool(*address)) {
        exchanges.push_back(spawn(executor, probe_one_server(endpoint, member, services)));
    }
    for (auto& exchange : exchanges) {
        co_await exchange.join();
    }
    if (endpoint->socket) {
        endpoint->socket->close_tunnels();
    }
    co_return Status{};
}

}  // namespace quorvane::net::rendezvous
