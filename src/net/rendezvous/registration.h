// A host's live registration on one ID server: the proof of its device key bound to the TLS
// session, the one stream the server pushes on, and the ID the server assigned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/device_key.h"
#include "net/endpoint.h"
#include "net/rendezvous/limits.h"

namespace quorvane::net::wol {
// This PC's wake agent; hosts pass it on to their registrations.
class WakeAgent;
}  // namespace quorvane::net::wol

namespace quorvane::net::rendezvous {

inline constexpr std::string_view kLogTarget = "quorvane_net::rendezvous";
// The reason a released registration's connection is closed with (code 0).
inline constexpr std::string_view kRegistrationStoppedReason = "registration stopped";
// The exporter label whose 32 bytes the device key signs.
inline constexpr std::string_view kRegisterExporterLabel = "EXPORTER-quorvane-register";

// An IPv4 address in 241.0.0.0/8: a peer that reaches the server only through the TCP tunnel.
bool is_tunnel_only_address(const SocketAddress& address);

// Closes a registration's connection with code 0 and "registration stopped".
void close_registration_connection(const Connection& connection);

// Owns a registration's connection: closes it when released. Moving hands the duty on.
class RegistrationConnection {
  public:
    RegistrationConnection() = default;
    explicit RegistrationConnection(Connection connection) : connection_(std::move(connection)) {}
    RegistrationConnection(RegistrationConnection&& other) noexcept
        : connection_(std::exchange(other.connection_, std::nullopt)) {}
    RegistrationConnection& operator=(RegistrationConnection&& other) noexcept;
    RegistrationConnection(const RegistrationConnection&) = delete;
    RegistrationConnection& operator=(const RegistrationConnection&) = delete;
    ~RegistrationConnection() { release(); }

    const Connection& get() const { return *connection_; }
    void release();

  private:
    std::optional<Connection> connection_;
};

struct Registration {
    // The one bidirectional stream of the conversation.
    SendStream send;
    RecvStream recv;
    SocketAddress server;
    // The host as the server sees it; in 241.0.0.0/8 when it comes through the TCP tunnel.
    SocketAddress public_addr;
    uint64_t id = 0;
    std::shared_ptr<wol::WakeAgent> wake_agent;
    bool wake_support = false;
    // Declared last: released first, so the connection is closed before the streams go.
    RegistrationConnection connection;

    bool via_tcp() const { return is_tunnel_only_address(public_addr); }
};

// Connects to `server` (the opening limited to `limits.proof_connect`: "сервер {} не отвечает"),
// proves `key` over the session's exporter value and announces `local_addrs`; the server's
// `Registered` gives the registration, its `Error` the reason as the error, anything else
// "неожиданный ответ сервера: {:?}".
asio::awaitable<Result<Registration>> rv_prove_registration(const SocketEndpoint& endpoint,
                                                            std::shared_ptr<const DeviceKey> key,
                                                            SocketAddress server,
                                                            std::vector<SocketAddress> local_addrs,
                                                            RendezvousLimits limits = {});

// The addresses a host announces: the PC's IPv4 address with the endpoint's port (0 when the
// port cannot be read), or none when the PC has no IPv4 route.
std::vector<SocketAddress> announced_addresses(const SocketEndpoint& endpoint);

// `rv_prove_registration` of `key` to `server`, announcing `announced_addresses`, or nothing
// when the whole of it took longer than `limits.whole_proof`: a server that accepts the
// connection and never answers cannot hold a registration up.
asio::awaitable<std::optional<Result<Registration>>> rv_prove_registration_within(
    std::shared_ptr<SocketEndpoint> endpoint, std::shared_ptr<const DeviceKey> key,
    SocketAddress server, RendezvousLimits limits);

}  // namespace quorvane::net::rendezvous
