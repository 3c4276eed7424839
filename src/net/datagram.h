// The datagram kinds that share a QuorSocket with QUIC, and the virtual peer
// addresses that stand for peers reached through a relay channel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/socket_address.h"

namespace quorvane_net {

// Every QUIC packet of this system has this bit of its first byte set; none of
// the system's own datagrams does.
inline constexpr uint8_t kQuicFixedBit = 0x40;

inline constexpr uint8_t kPunchKind = 0x01;
inline constexpr uint8_t kRelayedKind = 0x02;
inline constexpr uint8_t kControlKind = 0x03;

inline constexpr size_t kPunchDatagramLength = 10;
inline constexpr size_t kRelayHeaderLength = 6;
inline constexpr size_t kMaxControlPayload = 1024;
// Control datagrams of one coalesced receive looked at, at most.
inline constexpr size_t kMaxControlSegments = 8;

// 00 01 and the session as u64 big-endian.
std::array<uint8_t, kPunchDatagramLength> make_punch_datagram(uint64_t session);

// 00 02 and the relay channel as u32 big-endian.
std::array<uint8_t, kRelayHeaderLength> make_relay_header(uint32_t channel);

// 240.c2.c1.c0 port 1 for the 24-bit number c2 c1 c0.
SocketAddress virtual_peer_address(uint32_t number);

}  // namespace quorvane_net
