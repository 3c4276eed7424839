// The TCP tunnel to an ID server: where UDP does not get through, the
// datagrams for that server travel over one TCP connection to the same
// address. The client greets with "QVT1"; then each side sends frames of a
// u16 big-endian length (1 to 65535) followed by one datagram.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/runtime/timer_clock.h"
#include "net/error_types.h"
#include "net/socket.h"
#include "net/socket_address.h"

namespace quorvane::net {

inline constexpr std::string_view kTunnelGreeting = "QVT1";
// The longest datagram one frame carries.
inline constexpr size_t kTunnelFrameMax = 65535;
// A send batch takes further frames while it holds at most this many bytes.
inline constexpr size_t kTunnelBatchFill = 0xEFFF;

// Appends `datagram` to `out` as one frame; false (nothing appended) when the
// datagram is empty or longer than a frame can carry: cutting it would hand
// the server a damaged packet.
bool append_tunnel_frame(std::vector<uint8_t>& out, std::span<const uint8_t> datagram);

// Cuts the byte stream from the server into datagrams, however the stream is split into
// reads. The bytes come from the network and are checked here.
class TunnelFrameReader {
  public:
    using Deliver = std::function<void(std::vector<uint8_t> datagram)>;

    // Takes the next bytes of the stream; each datagram they complete goes to `deliver`.
    // Fails at a frame of length 0: the stream is then broken and must not be fed again.
    Status feed(std::span<const uint8_t> bytes, const Deliver& deliver);
    // The error for the stream ending here: "unexpected end of file" between frames or
    // inside a length, "early eof" inside a datagram.
    Error end_of_stream() const;

  private:
    std::array<uint8_t, 2> length_bytes_{};
    size_t length_have_ = 0;
    std::vector<uint8_t> datagram_;
    size_t datagram_have_ = 0;
    bool in_datagram_ = false;
};

// Connects to `server` over TCP within `connect_limit` (timed on `clock`),
// greets, registers the tunnel in the socket and starts the task that carries
// its datagrams both ways.
asio::awaitable<Status> open_tunnel(
    std::shared_ptr<QuorSocket> socket, SocketAddress server,
    std::chrono::milliseconds connect_limit,
    const quorvane::TimerClock& clock = quorvane::system_timer_clock());

}  // namespace quorvane::net
