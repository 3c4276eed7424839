// The "capture" thread of a host session: it turns one monitor into a paced
// stream of H.264 access units, falls back to the secure desktop when the
// monitor cannot be captured, restarts after failures, and follows the
// session's monitor switches, quality changes and keyframe requests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/error.h"
#include "desktop/capture/capture_control.h"
#include "desktop/capture/capture_log.h"
#include "desktop/capture/shared_capture.h"
#include "desktop/encoder/h264_encoder.h"
#include "os/display_server.h"
#include "os/linux/secure_screen_file.h"

namespace quorvane::capture {

// Where the thread's pictures, codecs and secure-desktop frames come from.
struct CaptureEnvironment {
    os::DisplayServer* displays = nullptr;
    SharedCaptures* captures = nullptr;
    encoder::CodecSource codecs;
    std::function<os::SecureScreenFrame()> read_secure_frame;
    // Whether the input service (the broker that writes the secure frame
    // file) is installed; unset counts as not installed.
    std::function<bool()> service_installed;
    // Whether a secure desktop is up that this process is not allowed to
    // read by itself; unset counts as no.
    std::function<bool()> secure_desktop_refused;
    // Asks the user (at most every 300 s) to install the input service.
    std::function<void()> request_input_permission;
    CaptureLog log = process_log();
};

// The process's display, shared captures, libavcodec and the broker's file in
// /run/quorvane. The service hooks are left for the host to fill in.
CaptureEnvironment process_capture_environment();

// What the desktop and the secure-desktop capture share with the thread body
// across restarts: the frame sender, the unused start reply and the seq counter.
struct CaptureOutput {
    FrameSender frames;
    std::optional<StartReply> start;  // empty once used
    uint64_t seq = 0;

    // Sends the start report if it was not sent yet.
    void report_started(CaptureStarted started);
    // Sends each unit as the next frame, with its own picture's capture time, blocking while
    // the channel is full. False once the session's receiver is gone (the remaining units are
    // dropped). `encode_us` of each frame is measured from the unit's `since_us`.
    bool send(std::vector<encoder::EncoderOutput>& units, rate::Size size, uint32_t monitor);
};

// Per-thread state kept across calls of capture_and_encode.
struct CaptureThreadState {
    CaptureOutput output;
    uint32_t current_monitor = 0;  // 0: the first monitor in monitor order
    std::optional<MonitorSwitch> taken;
};

// Runs until `stop`, until the session is gone, or until a failure before the
// first start (sent as the start result).
void capture_thread_main(std::shared_ptr<CaptureControl> control, FrameSender frames,
                         StartReply start, CaptureConfig config, CaptureEnvironment environment);

// capture_thread_main on a new thread named "capture".
std::thread start_capture_thread(std::shared_ptr<CaptureControl> control, FrameSender frames,
                                 StartReply start, CaptureConfig config,
                                 CaptureEnvironment environment = process_capture_environment());

// Captures one monitor until stop, a pending switch or the session's end
// (success), or a failure. Answers the taken switch and the start reply once
// the monitor's encoder exists.
Status capture_and_encode(CaptureControl& control, const CaptureConfig& config,
                          CaptureThreadState& state, const CaptureEnvironment& environment);

}  // namespace quorvane::capture
