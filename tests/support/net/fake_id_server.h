// The first piece of a fake ID server on loopback: a QUIC endpoint with the
// ID-server ALPN and a certificate from a test CA, and a TCP tunnel listener
// that takes "QVT1" and then relays each frame as a UDP datagram to that
// endpoint (and its answers back as frames). Tests may slip bytes of their
// own into the tunnels, as a faulty server would.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "net/endpoint.h"
#include "support/net/test_ca.h"

namespace quorvane::net::test {

class FakeIdServer {
  public:
    // Both listeners on 127.0.0.1, port 0.
    static Result<std::unique_ptr<FakeIdServer>> start(asio::any_io_executor executor,
                                                       const TestCa& ca);
    ~FakeIdServer();
    FakeIdServer(const FakeIdServer&) = delete;
    FakeIdServer& operator=(const FakeIdServer&) = delete;

    // Where QUIC over UDP reaches the server.
    SocketAddress udp_address() const;
    // Where the tunnel listener takes TCP connections; nothing answers UDP there.
    SocketAddress tunnel_address() const;
    SocketEndpoint& quic() { return *endpoint_; }

    // Tunnels that greeted correctly, those of them still connected, and
    // connections refused for their bytes.
    int tunnels_opened() const;
    int tunnels_connected() const;
    int tunnels_refused() const;

    // Writes `bytes` as they are to the client end of every open tunnel, in
    // turn with the relayed answers; then, when `then_close`, ends the stream
    // towards the client.
    void send_raw_to_tunnels(std::vector<uint8_t> bytes, bool then_close = false);
    // While off, the datagrams that come through tunnels are read and dropped:
    // the server takes TCP connections but never answers QUIC through them.
    void set_tunnel_relay(bool on);

    struct State;

  private:
    FakeIdServer() = default;
    std::shared_ptr<SocketEndpoint> endpoint_;
    std::shared_ptr<State> state_;
};

}  // namespace quorvane::net::test
