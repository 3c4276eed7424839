// The datagram transport under a QuorSocket: the operating-system UDP socket
// in production, an in-process simulated link in tests. Everything above it
// (the socket's demultiplexing, tunnels, relays, QUIC) is the same on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>

#include "net/error_types.h"
#include "net/socket_address.h"

namespace quorvane::net {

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
    // It came to a broadcast or multicast address, not to one of this machine's own: nothing
    // can be answered from there.
    bool to_group = false;
};

// A receive that found nothing reports asio::error::would_block.
struct RecvOutcome {
    std::error_code error;
    size_t count = 0;
};

class DatagramTransport {
  public:
    enum class Wait { Read, Write };

    virtual ~DatagramTransport() = default;

    // Success, asio::error::would_block, or the transport's error.
    virtual std::error_code try_send(const Transmit& transmit) = 0;
    // Fills up to one buffer per datagram; would_block when none is waiting.
    virtual RecvOutcome try_recv(std::span<const std::span<uint8_t>> buffers,
                                 std::span<RecvMeta> meta) = 0;
    // Calls `handler` once, on the transport's executor, when a receive or a
    // send may succeed, or with the error that ends the transport.
    virtual void async_wait(Wait wait, std::move_only_function<void(std::error_code)> handler) = 0;
    virtual asio::any_io_executor executor() = 0;

    virtual Result<SocketAddress> local_addr() const = 0;
    virtual size_t max_transmit_segments() const = 0;
    virtual size_t max_receive_segments() const = 0;
    virtual bool may_fragment() const = 0;
    virtual std::string debug_text() const = 0;
};

}  // namespace quorvane::net
