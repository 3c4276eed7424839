// The host's video stream as the viewer reads it: a header frame, then the access unit.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/viewer/session_state.h"
#include "proto/frame_stream.h"

namespace quorvane::viewer {

// The largest access unit accepted: 32 MiB.
inline constexpr uint32_t kMaxAccessUnit = 0x2000000;

// Reads frames and pushes them to the window, in order and without dropping any, until the
// stream fails; gives what ended it. The first frame fires the attempt's first-frame signal.
asio::awaitable<Error> read_video_stream(quorvane::proto::FrameInput& video, ViewerUi& ui,
                                         FirstFrame& first);

}  // namespace quorvane::viewer
