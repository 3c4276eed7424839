// How a connection ended, told from the error it ended with: a caller that only asks whether
// it closed asks `ErrorKind::Closed`; one that tells who ended it, and whether that was a
// failure, asks `close_kind`.
#pragma once

#include "net/error_types.h"

namespace quorvane::net {

enum class CloseKind {
    NotAClose,
    // This side closed it.
    ClosedHere,
    // The peer closed it with application code 0: the normal end of its use.
    PeerEnded,
    // The peer closed it with another application code: an end it calls a failure.
    PeerClosedWithError,
    // The peer's QUIC stack broke it off with a transport error or a reset (a close by the
    // peer's application before the handshake ended looks the same).
    PeerAborted,
};

// The close of the connection that `error` (with any context around it) started from; other
// errors, the end of a single stream among them, are `NotAClose`.
CloseKind close_kind(const Error& error);

}  // namespace quorvane::net
