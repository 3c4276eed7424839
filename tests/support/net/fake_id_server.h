// A fake ID server on loopback, complete enough for hosts and viewers to meet through it:
// a QUIC endpoint with the ID-server ALPN and a certificate from a test CA, and TCP tunnel
// listeners that take "QVT1" and relay each frame as a UDP datagram to that endpoint (and its
// answers back as frames). It checks Register's signature over its own TLS exporter value,
// issues IDs, pushes `Incoming` to a host when a viewer sends `Connect`, relays `00 02`
// datagrams between the two ends of a relay channel, answers GetStatus, GetRoutes,
// GetRelayServers and GetWakeSupport, and records what clients say and how they close.
//
// Several may run at once, each on its own 127.0.0.x address. Connections can be scripted by
// the kind of their first request (delay, refuse, junk, silence) to exercise time limits.
// Tests may slip bytes of their own into the tunnels, as a faulty server would.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>

#include "net/endpoint.h"
#include "proto/rv_messages.h"
#include "support/net/test_ca.h"

namespace quorvane::net::test {

struct FakeIdServerOptions {
    // Where UDP and the same-port tunnel listener are bound; 127.0.0.1 and a free port unless
    // given (a restarted server takes its old port again).
    asio::ip::address_v4 address = asio::ip::address_v4::loopback();
    uint16_t port = 0;
    // The ID of the first key that registers; each new key gets the next one.
    uint64_t first_id = 123456789;
    // Whether GetRoutes is answered with `Routes` (otherwise with `Error`).
    bool routes = true;
    // Whether GetWakeSupport is answered with `WakeSupport` (otherwise with `Error`).
    bool wake = false;
    // As a relay in the target's network: the key RelayWake must be authenticated with, and
    // where the magic packets go when it is ("a.b.c.d:port"). Without a key RelayWake is
    // refused.
    std::optional<std::array<uint8_t, 32>> relay_key;
    std::string relay_destination = "255.255.255.255:9";
    // Sends the relay's packets in place of the plain send to `relay_destination` (a test
    // sends them from inside the relay's network namespace).
    std::function<quorvane::Status(std::string_view mac)> relay_send;
    // What the server's certificate is issued for: a DNS name, or an IPv4 address written as
    // text.
    std::string certificate_for = std::string(kServerName);
    // The test takes the QUIC connections itself (`quic().endpoint.accept()`), the server
    // holds no conversation and only `tunnel_address` takes tunnels.
    bool raw = false;
    // The transport settings the server announces (`id_server_transport_config` unless given):
    // a hostile server chooses its windows as it likes.
    std::shared_ptr<const TransportConfig> transport;
};

// What an ID server on a standard QUIC stack announces: the ID-server settings, with room for
// the streams its clients open.
std::shared_ptr<const TransportConfig> id_server_transport_config();

// What the server does with a connection whose first request is of a scripted kind.
enum class ConnectionScript {
    Answer,   // as a server does
    Delay,    // waits the script's delay before each answer
    Refuse,   // closes the connection with code 1 and "refused" instead of answering
    Junk,     // writes bytes that are no message, then nothing more
    Silence,  // keeps the connection open and never answers
};

// One client message as the server received it, with the connection it came on (numbered
// from 1 in the order connections were accepted).
struct ReceivedMessage {
    uint64_t connection = 0;
    quorvane::proto::RvClientMessage message;
};

// The end of a client's connection: how the client closed it, as the transport tells it
// ("другая сторона завершила соединение (route probe done)").
struct ClosedConnection {
    uint64_t connection = 0;
    std::string reason;
};

class FakeIdServer {
  public:
    static Result<std::unique_ptr<FakeIdServer>> start(asio::any_io_executor executor,
                                                       const TestCa& ca,
                                                       FakeIdServerOptions options = {});
    ~FakeIdServer();
    FakeIdServer(const FakeIdServer&) = delete;
    FakeIdServer& operator=(const FakeIdServer&) = delete;

    // Where QUIC over UDP (and the same-port tunnel) reaches the server.
    SocketAddress udp_address() const;
    // A second tunnel listener on a port of its own; nothing answers UDP there.
    SocketAddress tunnel_address() const;
    SocketEndpoint& quic() { return *endpoint_; }

    // Tunnels that greeted correctly, those of them still connected, and
    // connections refused for their bytes.
    int tunnels_opened() const;
    int tunnels_connected() const;
    int tunnels_refused() const;
    // Datagrams the clients sent through tunnels, relayed or not.
    uint64_t tunnel_datagrams() const;

    // Writes `bytes` as they are to the client end of every open tunnel, in
    // turn with the relayed answers; then, when `then_close`, ends the stream
    // towards the client.
    void send_raw_to_tunnels(std::vector<uint8_t> bytes, bool then_close = false);
    // While off, the datagrams that come through tunnels are read and dropped:
    // the server takes TCP connections but never answers QUIC through them.
    void set_tunnel_relay(bool on);
    // While off, UDP datagrams that do not come from a tunnel are dropped: the server is
    // reachable only through TCP.
    void set_udp(bool on);
    // While off, the server hands out no address a peer could dial: `Target` lists none of
    // the host's, `Incoming` and `Registered` show stand-ins that nothing answers. Host and
    // viewer then meet only through the server's relay channel. Set it before they register.
    void set_direct(bool on);

    // Connections whose first request has the variant index `kind` of `RvClientMessage`
    // (any kind when absent) get `script`: the next `times` such connections, or all of them
    // when `times` is absent. Earlier entries are looked at first.
    void script(std::optional<size_t> kind, ConnectionScript script,
                std::chrono::milliseconds delay = {}, std::optional<int> times = std::nullopt);
    // Answers every request of `kind` with `answer` instead of the server's own.
    void set_answer(size_t kind, quorvane::proto::RvServerMessage answer);
    void set_relay_servers(std::vector<SocketAddress> servers);

    // The registered hosts' IDs (online or not), and whether an ID is online.
    std::vector<uint64_t> registered_ids() const;
    bool online(uint64_t id) const;
    // The server forgets the registration: GetStatus reports it offline, Connect fails,
    // while its connection stays open.
    void forget(uint64_t id);
    // Pushes a message on a registered host's stream; false when it is not registered.
    bool push(uint64_t id, quorvane::proto::RvServerMessage message);
    // Closes every registration's connection with code 0 and `reason`.
    void drop_registrations(std::string_view reason = "server restart");

    std::vector<ReceivedMessage> received() const;
    // The messages received so far whose variant index is `kind`.
    std::vector<quorvane::proto::RvClientMessage> received(size_t kind) const;
    std::vector<ClosedConnection> closed() const;
    // How many connections the server accepted, and relayed datagrams it forwarded.
    uint64_t connections() const;
    uint64_t relayed() const;

    struct State;

  private:
    FakeIdServer() = default;
    std::shared_ptr<SocketEndpoint> endpoint_;
    std::shared_ptr<State> state_;
};

// The variant index of message type `M` inside `RvClientMessage`.
template <class M>
constexpr size_t client_kind() {
    using Variant = decltype(quorvane::proto::RvClientMessage::value);
    return []<size_t... I>(std::index_sequence<I...>) {
        size_t found = 0;
        ((std::is_same_v<std::variant_alternative_t<I, Variant>, M> ? (found = I, true) : false) ||
         ...);
        return found;
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Polls `condition` every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quorvane::net::test
