// The datagram kinds that share a QuorSocket with QUIC, and the virtual peer
// addresses that stand for peers reached through a relay channel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "net/socket_address.h"
#include "net/udp_io.h"

namespace quorvane::net {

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

// The virtual peer that stands for relay channel `channel` of the server at `server`, if any.
using RelayPeerLookup =
    std::function<std::optional<SocketAddress>(const SocketAddress& server, uint32_t channel)>;
// Takes the payload (the bytes after 00 03) of one control datagram from `source`.
using ControlSink =
    std::function<void(const SocketAddress& source, std::span<const uint8_t> payload)>;

// Separates one received buffer of `meta.length` bytes (segments of `meta.stride` bytes when
// the stride is set) before QUIC sees it. True when it holds QUIC datagrams for the endpoint:
// those that came through a relay channel are unwrapped in place, and `meta` then names the
// virtual peer, their length and stride. Control datagrams go to `control` (not from virtual
// peers, at most kMaxControlSegments of one buffer); anything else is dropped. The bytes come
// from anyone on the network.
bool demultiplex_datagram(std::span<uint8_t> buffer, RecvMeta& meta,
                          const RelayPeerLookup& relay_peer, const ControlSink& control);

}  // namespace quorvane::net
