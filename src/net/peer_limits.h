// What the host's listening endpoint takes on from peers that have not logged
// in. Every byte and every handshake of an unknown peer costs the host memory
// and processor time, so each is bounded here, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane::net {

// Handshakes under way at once on the host, counting those complete whose
// connection the host has not taken up yet. A handshake costs a TLS session,
// key exchange and a signature, and lasts until the idle time-out (10 s) when
// the peer never finishes it; a host has at most four viewers, plus their
// reconnections and presence probes, so 64 leaves room for many real viewers
// while a flood stays a few megabytes, however fast it completes handshakes.
inline constexpr size_t kMaxHandshakes = 64;
// Handshakes under way from one source address: one address needs a few (a
// viewer, its reconnection, a probe); more is a flood from many ports.
inline constexpr size_t kMaxHandshakesPerAddress = 8;
// From this many handshakes under way on, a new peer must first answer a
// Retry: spoofed source addresses then cost nothing but one packet, and the
// round trip is paid only under pressure.
inline constexpr size_t kRetryFromHandshakes = 16;
// The receive windows of a connection until its password exchange succeeds.
// A login needs a few frames of less than a kilobyte each; a peer that never
// logs in can make the host hold no more than this (the frame being read
// aside, which the frame limit bounds).
inline constexpr uint64_t kUntrustedStreamWindow = 8 * 1024;
inline constexpr uint64_t kUntrustedReceiveWindow = 16 * 1024;

}  // namespace quorvane::net
