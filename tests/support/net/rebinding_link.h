// A link between one client and a server on loopback that behaves as a NAT does when its
// mapping changes: the client dials `address()`; the link forwards to the server from a socket
// of its own, and the server's answers back to the client. `rebind` moves what goes to the
// server to a new socket (a new port, or a new source address such as 127.0.0.2); from then on
// whatever the server sends to the old one is dropped, as a mapping the NAT forgot.
#pragma once

#include <asio/ip/address_v4.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "net/socket_address.h"

namespace quorvane::net::test {

class RebindingLink {
  public:
    explicit RebindingLink(const SocketAddress& server);
    ~RebindingLink();
    RebindingLink(const RebindingLink&) = delete;
    RebindingLink& operator=(const RebindingLink&) = delete;

    // Where the client dials.
    SocketAddress address() const;
    // The address the server sees the client at now.
    SocketAddress towards_server() const;
    // The client's datagrams leave from a fresh port of `source` from now on.
    void rebind(asio::ip::address_v4 source = asio::ip::address_v4::loopback());

  private:
    void run(SocketAddress server);

    int front_ = -1;  // the client's side
    mutable std::mutex mutex_;
    int back_ = -1;  // towards the server, now
    int old_back_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quorvane::net::test
