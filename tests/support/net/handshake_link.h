// A link between many QUIC clients and one server on loopback that is slow or deaf where a
// handshake feels it: the clients' last flight (their datagrams that carry a Handshake or 1-RTT
// packet) can be held back, as a loaded machine or a long path holds it, or lost, as when a
// client went away mid-handshake or only the way towards the server fails. The server's answers
// pass at once. Every client gets a port of its own on 127.0.0.1 towards the server, so
// the server sees them all at one address, as behind one NAT.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "net/socket_address.h"

namespace quorvane::net::test {

struct HandshakeLinkOptions {
    std::chrono::milliseconds last_flight_delay{0};
    bool lose_last_flight = false;
};

class HandshakeLink {
  public:
    HandshakeLink(const SocketAddress& server, HandshakeLinkOptions options);
    ~HandshakeLink();
    HandshakeLink(const HandshakeLink&) = delete;
    HandshakeLink& operator=(const HandshakeLink&) = delete;

    // Where the clients dial.
    SocketAddress address() const;

  private:
    void run(SocketAddress server);

    HandshakeLinkOptions options_;
    int front_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quorvane::net::test
