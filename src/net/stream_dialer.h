// The byte stream a TCP tunnel travels over, and what opens it: a TCP
// connection in production, an in-process pipe in tests, so that the tunnel's
// time limits run on a simulated clock and network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>

#include "net/socket_address.h"

namespace quorvane::net {

// What one read gave: bytes, or asio::error::eof when the other side ended
// its direction of the stream, or the connection's error.
struct StreamRead {
    std::error_code error;
    size_t count = 0;
};

// One connected stream. A read and a write may wait at the same time; either
// ends early, with operation_aborted, when the waiting task is cancelled.
class TunnelStream {
  public:
    virtual ~TunnelStream() = default;
    // Some bytes into `buffer` (at least one, unless an error comes).
    virtual asio::awaitable<StreamRead> read_some(std::span<uint8_t> buffer) = 0;
    // All of `bytes`, or the error that stopped them.
    virtual asio::awaitable<std::error_code> write_all(std::span<const uint8_t> bytes) = 0;
    // Ends both directions; waiting reads and writes end with an error.
    virtual void close() = 0;
};

// A connected stream, or the error of the attempt (and no stream).
struct Dialed {
    std::error_code error;
    std::unique_ptr<TunnelStream> stream;
};

class StreamDialer {
  public:
    virtual ~StreamDialer() = default;
    // A stream to `server` whose waits run on the caller's executor. No time
    // limit of its own: the caller sets one, and cancelling the caller stops
    // the attempt.
    virtual asio::awaitable<Dialed> connect(SocketAddress server) const = 0;
};

// TCP over the operating system's sockets, with Nagle's delay turned off.
const StreamDialer& tcp_dialer();

}  // namespace quorvane::net
