// Where a video frame's time goes, for the self-test benchmark: each stage of the road from the
// screen to the viewer window marks the frame, named by its capture time, when it is done with
// it. Host and viewer share one process and one monotonic clock in the self-test, so the marks
// of one frame line up. Off unless QUORVANE_LATENCY_TRACE names a file; marking then costs one
// relaxed load.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::latency {

enum class Stage : uint8_t {
    Grabbed,      // the picture is in the session's copy
    EncodeStart,  // the pacing let it through to the encoder
    Converted,    // in the encoder's NV12 input
    Encoded,      // the encoder's first output for it
    Sent,         // handed to the video stream
    Received,     // read whole off the video stream by the viewer
    DecodeStart,  // taken by the viewer window's tick
    Decoded,      // a picture out of the decoder
    Drawn,        // presented in the window
};
inline constexpr size_t kStages = 9;

bool enabled();
// Marks `stage` of the frame captured at `capture_us` with the current time (the first mark of
// a stage wins). Does nothing while tracing is off.
void mark(uint64_t capture_us, Stage stage);

struct FrameMarks {
    uint64_t capture_us = 0;
    std::array<uint64_t, kStages> at{};  // 0: not reached
};
// Every frame marked so far, oldest first; the trace is emptied.
std::vector<FrameMarks> take_marks();
// Writes the marks to the file tracing was turned on with, one frame per line: the capture time
// and the stages' times in microseconds, blank-separated. Nothing when tracing is off.
void write_trace_file();

}  // namespace quorvane::latency
