/*
 * Opens a connection to an ID server, signs a value taken from its TLS session with the device
 * key, and turns the server's reply into a `Registration` that owns the connection. Two time
 * limits are nested: `connect_within` bounds the opening, and `rv_prove_registration_within`
 * bounds the whole exchange, each reporting its timeout as an empty optional. Until the reply is
 * accepted the connection is a plain local; afterwards `RegistrationConnection` closes it exactly
 * once, however often it is moved.
 */
#include "net/rendezvous/registration.h"

#include <utility>
#include <variant>

#include "common/runtime/select.h"
#include "common/runtime/timer_clock.h"
#include "net/local_address.h"
#include "proto/debug_text.h"
#include "proto/frames.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::net::rendezvous {
namespace {

using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;

// The connection, or nothing when the limit came first.
asio::awaitable<std::optional<Result<Connection>>> connect_within(const SocketEndpoint& endpoint,
                                                                  SocketAddress server,
                                                                  const RendezvousLimits& limits) {
    // This failure goes inside the optional, so the caller passes on its own error instead of
    // saying that the server does not answer.
    auto anchors = rendezvous_anchors();
    if (!anchors) {
        co_return fail(std::move(anchors).error());
    }
    auto outcome = co_await quorvane::select(
        connect_server(endpoint, server, std::move(*anchors), limits.connect),
        quorvane::sleep_for(*endpoint.clock, limits.proof_connect));
    if (outcome.index() == 1) {
        // A sleep that failed is not a timeout: the limit was not reached, so its error is passed
        // on.
        if (!std::get<1>(outcome)) {
            co_return fail(std::move(std::get<1>(outcome)).error());
        }
        co_return std::nullopt;
    }
    co_return std::get<0>(std::move(outcome));
}

}  // namespace

bool is_tunnel_only_address(const SocketAddress& address) {
    const auto ip = address.address();
    return ip.is_v4() && (ip.to_v4().to_uint() >> 24) == 241;
}

void close_registration_connection(const Connection& connection) {
    connection.close(0, kRegistrationStoppedReason);
}

// Closes the connection held so far before taking the other one. Without the self-check, assigning
// an object to itself would close the live connection. The source is left empty, so its destructor
// closes nothing.
RegistrationConnection& RegistrationConnection::operator=(RegistrationConnection&& other) noexcept {
    if (this != &other) {
        release();
        connection_ = std::exchange(other.connection_, std::nullopt);
    }
    return *this;
}

// The member is emptied before the close, so a second call, or the destructor after an explicit
// release, finds nothing to do.
void RegistrationConnection::release() {
    if (auto connection = std::exchange(connection_, std::nullopt)) {
        close_registration_connection(*connection);
    }
}

std::vector<SocketAddress> announced_addresses(const SocketEndpoint& endpoint) {
    const auto ip = local_ipv4();
    if (!ip) {
        return {};
    }
    const auto local = endpoint.local_addr();
    return {SocketAddress(*ip, local ? local->port() : 0)};
}

asio::awaitable<Result<Registration>> rv_prove_registration(const SocketEndpoint& endpoint,
                                                            std::shared_ptr<const DeviceKey> key,
                                                            SocketAddress server,
                                                            std::vector<SocketAddress> local_addrs,
                                                            RendezvousLimits limits) {
    auto connecting = connect_within(endpoint, server, limits);
    auto opened = co_await std::move(connecting);
    if (!opened) {
        co_return failf("сервер {} не отвечает", server);
    }
    if (!*opened) {
        co_return fail(std::move(*opened).error());
    }
    // Failures from here on let the connection go without an explicit close.
    Connection connection = std::move(**opened);
    auto opening = connection.open_bi();
    auto stream = co_await std::move(opening);
    if (!stream) {
        co_return fail(std::move(stream).error());
    }
    // Both ends of a TLS session derive the same exporter value, and another session gives a
    // different one. Signing it therefore ties the proof to this connection: the signature does
    // not verify on another.
    auto exported = connection.export_keying_material(kRegisterExporterLabel, 32);
    if (!exported) {
        co_return fail("не удалось получить ключ TLS-сессии");
    }
    RvClientMessage::Register request;
    request.key = copy_public_key(*key);
    request.signature = sign_ed25519(*key, *exported);
    request.addrs = std::move(local_addrs);
    auto writing = quorvane::proto::write_rv_message(*stream, RvClientMessage{std::move(request)});
    auto written = co_await std::move(writing);
    if (!written) {
        co_return fail(std::move(written).error());
    }
    auto reading = quorvane::proto::read_rv_message(*stream);
    auto answer = co_await std::move(reading);
    if (!answer) {
        co_return fail(std::move(answer).error());
    }
    // The reason is text chosen by the server, so it is sanitized before it becomes an error that
    // callers log.
    if (auto* error = std::get_if<RvServerMessage::Error>(&answer->value)) {
        co_return fail(quorvane::sanitize_peer_text(error->reason));
    }
    auto* registered = std::get_if<RvServerMessage::Registered>(&answer->value);
    if (!registered) {
        co_return failf("неожиданный ответ сервера: {}", quorvane::proto::peer_debug_text(*answer));
    }
    // The streams come from the same connection, which goes in last and turns from a plain handle
    // into one closed on release.
    Registration registration;
    registration.send = std::move(stream->send);
    registration.recv = std::move(stream->recv);
    registration.server = server;
    registration.public_addr = registered->public_addr;
    registration.id = registered->id;
    registration.connection = RegistrationConnection(std::move(connection));
    co_return registration;
}

// Takes `endpoint` by value because `rv_prove_registration` only refers to it, and the frame must
// keep it alive for the whole race. A connect timeout arrives as an error inside the result; only
// the outer limit gives an empty optional.
asio::awaitable<std::optional<Result<Registration>>> rv_prove_registration_within(
    std::shared_ptr<SocketEndpoint> endpoint, std::shared_ptr<const DeviceKey> key,
    SocketAddress server, RendezvousLimits limits) {
    auto racing = quorvane::select(
        rv_prove_registration(*endpoint, key, server, announced_addresses(*endpoint), limits),
        quorvane::sleep_for(*endpoint->clock, limits.whole_proof));
    auto outcome = co_await std::move(racing);
    if (outcome.index() == 1) {
        if (!std::get<1>(outcome)) {
            co_return fail(std::move(std::get<1>(outcome)).error());
        }
        co_return std::nullopt;
    }
    co_return std::get<0>(std::move(outcome));
}

}  // namespace quorvane::net::rendezvous
