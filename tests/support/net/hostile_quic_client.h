// A scripted hostile QUIC client for tests and benchmarks: it speaks QUIC
// through ngtcp2 directly, so it can send what our own client never would.
// It can offer a ClientHello without transport parameters or with no or
// another ALPN name, flood a server with handshakes it never finishes, hold
// connections open with streams full of data the server never reads, and
// speak a stream protocol byte by byte, stalling or lying where it likes.
//
// One client is one connection on its own UDP socket, driven on the calling
// thread: every call runs the connection until its condition holds or its
// time limit passes.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "net/socket_address.h"

namespace quorvane::net::test {

// What the ClientHello offers.
struct HostileHello {
    bool transport_parameters = true;
    // Empty: no ALPN extension at all.
    std::vector<std::string> alpn{"quorvane/1"};
};

// TLS alerts as the QUIC transport error codes of a close (0x100 + alert).
inline constexpr uint64_t kMissingExtensionError = 0x100 + 109;
inline constexpr uint64_t kNoApplicationProtocolError = 0x100 + 120;

struct HandshakeOutcome {
    bool completed = false;
    // The transport error code of the server's close, when it closed.
    std::optional<uint64_t> server_error;
    // The server asked for address validation (Retry) on the way.
    bool retried = false;
};

class HostileQuicClient {
  public:
    // A connection to `server` from a fresh UDP port of `source`.
    explicit HostileQuicClient(const SocketAddress& server, HostileHello hello = {},
                               asio::ip::address source = asio::ip::address_v4::loopback());
    ~HostileQuicClient();
    HostileQuicClient(const HostileQuicClient&) = delete;
    HostileQuicClient& operator=(const HostileQuicClient&) = delete;

    // Runs the handshake until it completes, the server ends it, or `limit` passes.
    HandshakeOutcome handshake(std::chrono::milliseconds limit);
    // Starts a handshake and leaves it half-open, as a flood that proves its address does:
    // answers the server's Retry if it asks for one, then never says anything again. True once
    // the server has taken the connection on (it answered with more than a Retry, or the
    // answer to its Retry went out), false when `limit` passed first.
    bool stall_handshake(std::chrono::milliseconds limit);
    // The server's transport parameters once they arrived, else null.
    const ngtcp2_transport_params* server_parameters() const;

    // Opens a bidirectional stream and queues `bytes` on it (or `size` bytes of
    // filler); nothing when the server allows no further stream.
    std::optional<int64_t> open_stream(std::vector<uint8_t> bytes);
    std::optional<int64_t> open_stream_with(size_t size) {
        return open_stream(std::vector<uint8_t>(size, 0x5A));
    }
    // The bidirectional streams the server opened so far, oldest first.
    std::vector<int64_t> server_streams() const;
    // Queues more bytes on an open stream (ours or the server's), and its end when `finish`;
    // false for a stream that is not open or already finished.
    bool send_on(int64_t stream, std::span<const uint8_t> bytes, bool finish = false);
    // What the server sent on a stream so far, and whether its side ended.
    const std::vector<uint8_t>& received(int64_t stream) const;
    bool received_end(int64_t stream) const;
    // What the server lets this client send now on the connection.
    uint64_t connection_credit() const;
    // Receives, answers and sends what is queued until `done` holds (true) or
    // `limit` passes (false).
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Bytes of stream data the server acknowledged.
    uint64_t acknowledged() const;
    bool closed() const;

    // Sends `count` ClientHellos, each of a connection of its own, from
    // `ports_per_source` UDP ports on each address of `sources` in turn, spread
    // evenly over `spread`; never answers the server. Returns the count sent.
    static size_t flood_half_open(const SocketAddress& server, size_t count,
                                  std::span<const asio::ip::address> sources,
                                  size_t ports_per_source, std::chrono::milliseconds spread,
                                  const HostileHello& hello = {});

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace quorvane::net::test
