// The TCP tunnel to an ID server: where UDP does not get through, the
// datagrams for that server travel over one TCP connection to the same
// address. The client greets with "QVT1"; then each side sends frames of a
// u16 big-endian length (1 to 65535) followed by one datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/runtime/timer_clock.h"
#include "net/error_types.h"
#include "net/socket.h"
#include "net/socket_address.h"

namespace quorvane_net {

inline constexpr std::string_view kTunnelGreeting = "QVT1";
// The longest datagram one frame carries.
inline constexpr size_t kTunnelFrameMax = 65535;
// A send batch takes further frames while it holds at most this many bytes.
inline constexpr size_t kTunnelBatchFill = 0xEFFF;

// Appends `datagram` to `out` as one frame; false (nothing appended) when the
// datagram is empty or longer than a frame can carry: cutting it would hand
// the server a damaged packet.
bool append_tunnel_frame(std::vector<uint8_t>& out, std::span<const uint8_t> datagram);

// Connects to `server` over TCP within `connect_limit` (timed on `clock`),
// greets, registers the tunnel in the socket and starts the task that carries
// its datagrams both ways.
asio::awaitable<Status> open_tunnel(
    std::shared_ptr<QuorSocket> socket, SocketAddress server,
    std::chrono::milliseconds connect_limit,
    const quorvane::TimerClock& clock = quorvane::system_timer_clock());

}  // namespace quorvane_net
