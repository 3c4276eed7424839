// A UDP forwarder between one client and one server on loopback that keeps
// the first byte of every datagram it forwards: what each side put on the wire.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/socket_address.h"

namespace quorvane::net::test {

struct SeenDatagram {
    bool from_server = false;
    uint8_t first_byte = 0;
    size_t length = 0;
};

class UdpProxy {
  public:
    explicit UdpProxy(const SocketAddress& server);
    ~UdpProxy();
    UdpProxy(const UdpProxy&) = delete;
    UdpProxy& operator=(const UdpProxy&) = delete;

    // Where clients send instead of the server.
    SocketAddress address() const { return address_; }
    std::vector<SeenDatagram> seen() const;

  private:
    void run();

    int fd_ = -1;
    SocketAddress address_;
    SocketAddress server_;
    std::optional<SocketAddress> client_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<SeenDatagram> seen_;
    std::thread thread_;
};

}  // namespace quorvane::net::test
