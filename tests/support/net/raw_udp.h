// A plain UDP socket for tests: sends hand-made datagrams (optionally as one
// segmented send) and receives with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/socket_address.h"

namespace quorvane::net::test {

struct RawDatagram {
    SocketAddress source;
    std::vector<uint8_t> bytes;
};

class RawUdp {
  public:
    // Bound to 127.0.0.1 (or ::1) on a free port.
    explicit RawUdp(bool ipv6 = false);
    ~RawUdp();
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    SocketAddress address() const;
    void send(const SocketAddress& to, std::span<const uint8_t> bytes);
    // One send the kernel splits into datagrams of `segment` bytes.
    void send_segmented(const SocketAddress& to, std::span<const uint8_t> bytes, uint16_t segment);
    std::optional<RawDatagram> receive(std::chrono::milliseconds limit);

  private:
    int fd_ = -1;
};

std::vector<uint8_t> bytes_of(std::initializer_list<int> values);

}  // namespace quorvane::net::test
