// A QUIC endpoint: client always, server too when it has a server
// configuration. Copies share one endpoint; when the last copy goes, every
// connection of the endpoint ends and the socket is no longer read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/runtime/timer_clock.h"
#include "net/quic/config.h"
#include "net/quic/connection.h"
#include "net/socket.h"

namespace quorvane::net::quic {

// The peer's address and what ended its handshake.
using HandshakeFailureObserver = std::function<void(const SocketAddress&, const Error&)>;

class Endpoint {
  public:
    Endpoint() = default;
    // Starts the endpoint over `socket`; it runs on a strand of `executor`, and
    // its timers and those of its connections on `clock`.
    static Endpoint open(asio::any_io_executor executor, std::shared_ptr<QuorSocket> socket,
                         std::optional<ServerConfig> server,
                         const quorvane::TimerClock& clock = quorvane::system_timer_clock());

    explicit operator bool() const { return static_cast<bool>(handle_); }

    // Starts a connection to `remote`, presenting `server_name`.
    Result<Connecting> connect(const ClientConfig& config, const SocketAddress& remote,
                               std::string_view server_name) const;
    // The next incoming connection whose handshake completed.
    asio::awaitable<Result<Connection>> accept() const;
    // The tasks waiting in `accept`: a task that gave up is not among them.
    asio::awaitable<size_t> waiting_accepts() const;
    // The connections the endpoint holds the state of: open, in handshake, or closing.
    asio::awaitable<size_t> connections_held() const;
    // Told, on the endpoint's strand, of every incoming connection whose handshake failed
    // (not of those ended by closing the endpoint); replaces the observer set before.
    void on_failed_handshake(HandshakeFailureObserver observer) const;
    // Closes every connection with `code` and `reason`; no further connection
    // is accepted or started.
    void close(uint64_t code, std::string_view reason) const;
    // Whether `close` was called (or the endpoint is gone): its connections end because their
    // owner stops them. Safe from any thread.
    bool closing() const;
    SocketAddress local_address() const;

  private:
    struct Handle {
        std::shared_ptr<EndpointCore> core;
        ~Handle();
    };
    std::shared_ptr<Handle> handle_;
};

}  // namespace quorvane::net::quic
