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

#include "net/datagram_transport.h"

namespace quorvane::net {

class UdpIo final : public DatagramTransport {
  public:
    // Takes a bound socket and switches it to non-blocking use with the
    // offloads and address information this system relies on.
    explicit UdpIo(asio::ip::udp::socket socket);

    UdpIo(const UdpIo&) = delete;
    UdpIo& operator=(const UdpIo&) = delete;

    // Success, asio::error::would_block, or the system's error.
    std::error_code try_send(const Transmit& transmit) override;
    RecvOutcome try_recv(std::span<const std::span<uint8_t>> buffers,
                         std::span<RecvMeta> meta) override;
    void async_wait(Wait wait, std::move_only_function<void(std::error_code)> handler) override;
    asio::any_io_executor executor() override { return socket_.get_executor(); }

    Result<SocketAddress> local_addr() const override;
    size_t max_transmit_segments() const override { return gso_segments_; }
    size_t max_receive_segments() const override { return gro_enabled_ ? 64 : 1; }
    bool may_fragment() const override { return false; }
    std::string debug_text() const override;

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

}  // namespace quorvane::net
