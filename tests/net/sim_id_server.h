// A fake ID server on the simulated network: its QUIC endpoint at one
// address, and at another a tunnel listener that takes "QVT1" and relays each
// frame as a datagram to that endpoint (and its answers back as frames).
// Nothing answers UDP at the tunnel's address.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "net/endpoint.h"
#include "support/net/sim_network.h"
#include "support/net/test_ca.h"

namespace quorvane::net::test {

class SimIdServer {
  public:
    SimIdServer(SimNetwork& network, asio::any_io_executor executor,
                const quorvane::TimerClock& clock, const TestCa& ca, SocketAddress quic_address,
                SocketAddress tunnel_address);
    ~SimIdServer();
    SimIdServer(const SimIdServer&) = delete;
    SimIdServer& operator=(const SimIdServer&) = delete;

    SocketEndpoint& quic() { return *endpoint_; }
    // Tunnels that greeted correctly.
    int tunnels_opened() const;
    // While off, the datagrams that come through tunnels are read and dropped.
    void set_tunnel_relay(bool on);

    struct State;

  private:
    std::unique_ptr<SocketEndpoint> endpoint_;
    std::shared_ptr<State> state_;
};

}  // namespace quorvane::net::test
