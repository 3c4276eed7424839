// The video stream of a session: a one-way QUIC stream of frames, each a u32 little-endian
// header length, the `FrameHeader` and exactly `size` bytes of one H.264 access unit.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/capture/capture_control.h"
#include "net/endpoint.h"

namespace quorvane::host {

// A reader refuses a larger access unit ("слишком большой кадр: {} байт").
inline constexpr uint32_t kMaxAccessUnitSize = 32u << 20;

// The length prefix and the header of one frame, written in one piece.
std::vector<uint8_t> framed_header(const capture::EncodedFrame& frame);

// Forwards the capture thread's frames until its channel ends ("захват экрана
// остановился") or a write fails. A unit larger than a reader accepts is dropped and a
// keyframe is asked for instead of ending the viewer's stream. `on_secure_screen` hears, as
// the first frame of it goes out, whether the viewer now sees the greeter or lock screen
// (true) or the host's display (false); first told with the first frame.
asio::awaitable<Status> forward_frames(capture::FrameReceiver& frames,
                                       capture::CaptureControl& control,
                                       quorvane::net::SendStream& video,
                                       std::function<void(bool)> on_secure_screen);

// The viewer's side: reads one frame header and its access unit.
struct ReceivedVideoFrame {
    quorvane::proto::FrameHeader header;
    std::vector<uint8_t> data;
};
asio::awaitable<Result<ReceivedVideoFrame>> read_video_frame(quorvane::proto::FrameInput& video);

}  // namespace quorvane::host
