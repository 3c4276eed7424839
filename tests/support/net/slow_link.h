// A slow link between a client and a server on loopback, as a home uplink is: datagrams
// either way leave at most at the link's rate, those that find its queue full are lost (as at
// a router), and nothing else changes. The client dials `address()`; the link forwards to the
// server and the server's answers back to the last client that sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "net/socket_address.h"

namespace quorvane::net::test {

class SlowLink {
  public:
    SlowLink(const SocketAddress& server, uint64_t bits_per_second);
    ~SlowLink();
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    SocketAddress address() const;

  private:
    void run(SocketAddress server);

    uint64_t bits_per_second_;
    int front_ = -1;  // the clients' side
    int back_ = -1;   // the server's side
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quorvane::net::test
