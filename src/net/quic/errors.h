// The errors of QUIC connections and streams as callers see them.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <optional>

#include "net/close_kinds.h"
#include "net/error_types.h"

namespace quorvane::net::quic {

namespace error_kind_names {
inline constexpr ErrorKind::Name certificate_refused{"certificate refused"};
}  // namespace error_kind_names

// The server's certificate did not pass the client's check; the text says why.
inline constexpr ErrorKind kCertificateRefused{error_kind_names::certificate_refused};

// An operation on a stream whose side was finished, reset or stopped here.
Error closed_stream_error();
// The peer reset the stream this side reads.
Error stream_reset_error(uint64_t code);
// The peer asked this side to stop sending (its code when it is known).
Error stopped_error(std::optional<uint64_t> code);
// The connection was closed here.
Error locally_closed_error();
// The peer's stack reset the connection (a stateless reset: it had forgotten it).
Error peer_reset_error();
// Nothing came from the peer for the idle time-out (or, before the handshake ended, for the
// handshake's): the connection is gone without a close.
Error silent_peer_error(bool handshaking);
// This side's endpoint is closed or closing: none of its connections goes on.
Error endpoint_closed_error();
// The close the peer sent: its code and its reason, made safe to show.
Error peer_close_error(const ngtcp2_connection_close_error& close);

}  // namespace quorvane::net::quic
