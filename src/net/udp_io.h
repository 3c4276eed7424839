// The operating-system UDP socket under a QuorSocket: non-blocking batched
// sends and receives with segmentation offload where the kernel offers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <asio/ip/udp.hpp>

#include "net/error_types.h"
#include "net/socket_address.h"

namespace quorvane_net {

// One send: the contents are one datagram, or several of `segment_size` bytes
// each (the last may be shorter) when a segment size is given.
struct Transmit {
    SocketAddress destination;
    uint8_t ecn = 0;
    std::span<const uint8_t> contents;
    std::optional<size_t> segment_size;
    std::optional<asio::ip::address> source_ip;
};

// What one receive buffer holds: `length` bytes made of segments of `stride`
// bytes (the last may be shorter), all from `source`.
struct RecvMeta {
    SocketAddress source;
    size_t length = 0;
    size_t stride = 0;
    uint8_t ecn = 0;
    std::optional<asio::ip::address> destination_ip;
};

// A receive that found nothing reports asio::error::would_block.
struct RecvOutcome {
    std::error_code error;
    size_t count = 0;
};

class UdpIo {
  public:
    // Takes a bound socket and switches it to non-blocking use with the
    // offloads and address information this system relies on.
    explicit UdpIo(asio::ip::udp::socket socket);

    UdpIo(const UdpIo&) = delete;
    UdpIo& operator=(const UdpIo&) = delete;

    // Success, asio::error::would_block, or the system's error.
    std::error_code try_send(const Transmit& transmit);
    RecvOutcome try_recv(std::span<const std::span<uint8_t>> buffers, std::span<RecvMeta> meta);

    Result<SocketAddress> local_addr() const;
    size_t max_transmit_segments() const { return gso_segments_; }
    size_t max_receive_segments() const { return gro_enabled_ ? 64 : 1; }
    bool may_fragment() const { return false; }
    std::string debug_text() const;

    asio::ip::udp::socket& socket() { return socket_; }

  private:
    std::error_code send_one(const Transmit& transmit, std::span<const uint8_t> bytes,
                             size_t segment_size);

    asio::ip::udp::socket socket_;
    int fd_ = -1;
    bool ipv6_ = false;
    size_t gso_segments_ = 1;
    bool gro_enabled_ = false;
};

}  // namespace quorvane_net
