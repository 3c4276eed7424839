// Message frames on a stream: a u32 little-endian length N, then N bytes of
// one encoded message. Frames follow each other with nothing between them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "proto/compact.h"
#include "proto/frame_stream.h"
#include "proto/rv_messages.h"
#include "proto/session_messages.h"

namespace quorvane::proto {

// The longest message a reader accepts; exactly this many bytes are accepted.
inline constexpr uint32_t kMaxFrameSize = 0x100000;

// Reads one frame's message bytes. A length above kMaxFrameSize fails with
// "слишком большое сообщение: {} байт" before anything more is read; the
// stream is then out of step and the conversation must end. A stream that ends
// inside the length field or the message fails with "stream finished early ({}
// bytes read)" (ErrorKind::EarlyEof), counting the bytes of that piece.
asio::awaitable<Result<Bytes>> read_frame(FrameInput& in);

// Writes one frame with a single write of the whole 4 + N bytes, so frames of
// two writers can never interleave. The length is not checked here: each
// sender keeps its messages within the limit.
asio::awaitable<Status> write_frame(FrameOutput& out, std::span<const uint8_t> message);

asio::awaitable<Status> write_host_message(FrameOutput& out, const HostMessage& message);
asio::awaitable<Status> write_viewer_message(FrameOutput& out, const ViewerMessage& message);
asio::awaitable<Status> write_rv_message(FrameOutput& out, const RvClientMessage& message);
// The ID server's side, for servers written in tests.
asio::awaitable<Status> write_rv_server_message(FrameOutput& out, const RvServerMessage& message);

// Strict readers: a message that does not decode is an error.
asio::awaitable<Result<HostMessage>> read_host_message(FrameInput& in);
asio::awaitable<Result<RvServerMessage>> read_rv_message(FrameInput& in);
// The ID server's side, for servers written in tests.
asio::awaitable<Result<RvClientMessage>> read_rv_client_message(FrameInput& in);

// Lenient readers of a running session: a frame that does not decode (an
// unknown variant of a newer peer, say) gives no message after a debug line;
// the frame is consumed, so the caller reads on. Only a failure of the stream
// or an oversized frame is an error.
asio::awaitable<Result<std::optional<ViewerMessage>>> read_viewer_message(FrameInput& in);
asio::awaitable<Result<std::optional<HostMessage>>> read_host_message_lenient(FrameInput& in);

// How a stream ends when its peer finished it between two frames: the peer has said
// everything. Its text is that of any other early end, with 0 bytes read.
inline constexpr ErrorKind::Name kFinishedBetweenFramesName{"finished between frames"};
inline constexpr ErrorKind kFinishedBetweenFrames{kFinishedBetweenFramesName};

// read_viewer_message for the host's side of a session, which must tell a viewer that
// finished its stream (kFinishedBetweenFrames) from one whose stream broke off inside a
// frame (ErrorKind::EarlyEof).
asio::awaitable<Result<std::optional<ViewerMessage>>> read_viewer_message_or_finish(FrameInput& in);

}  // namespace quorvane::proto
