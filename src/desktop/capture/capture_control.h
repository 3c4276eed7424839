// What a host session and its "capture" thread share: the control record the
// session writes requests into, the frames the thread hands back over a
// bounded channel, and the one-shot start report.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/runtime/channel.h"
#include "common/runtime/oneshot.h"
#include "desktop/rate.h"
#include "os/display_server.h"
#include "proto/session_records.h"

namespace quorvane::capture {

// The session's frame channel holds at most this many frames; a full channel
// blocks the capture thread, which then stops taking pictures.
inline constexpr size_t kFrameChannelCapacity = 8;

// When the next encode may start, after one decided at `decided` while `due` was the time it
// fell due (0 before the first). Encodes keep to a grid of `interval`: a picture that arrived a
// little late does not push every later one back, which would drop a frame of a screen that
// changes at exactly the frame rate every few frames. A capture more than an interval behind
// (an idle screen) starts a new grid.
uint64_t next_encode_due(uint64_t due, uint64_t decided, uint64_t interval);

// A requested change of the captured monitor. A newer request replaces an
// older one, whose reply is dropped unanswered.
struct MonitorSwitch {
    uint32_t monitor = 0;  // display number
    OneshotSender<Status> reply;
};

// What is on screen: the captured rectangle in desktop coordinates and the
// display number of its monitor (0 before the first start, kSecureDesktopMonitor
// while the secure desktop is streamed).
struct CaptureGeometry {
    os::DisplayRect rect;
    uint32_t monitor = 0;
    friend bool operator==(const CaptureGeometry&, const CaptureGeometry&) = default;
};

// One per host session, shared by the session and its capture thread. The
// four mutexes are separate, never held together nor across a blocking call.
struct CaptureControl {
    // Written by the session, taken by the thread; the frame loop also looks
    // here once per iteration.
    std::mutex pending_switch_mutex;
    std::optional<MonitorSwitch> pending_switch;

    // Highest seq the viewer acknowledged (atomic maximum).
    std::atomic<uint64_t> acked_seq{0};
    // The link's round trip in µs, from the viewer's pings.
    std::atomic<uint64_t> rtt_us{0};

    std::mutex geometry_mutex;
    CaptureGeometry geometry;

    // Replaced at every capture start; absent before the first.
    std::mutex bitrate_mutex;
    std::optional<rate::BitrateController> bitrate;

    std::mutex quality_mutex;
    quorvane::proto::Quality quality;  // Auto

    // The bitrate the encoder must run at, bit/s; 0 until the first start.
    std::atomic<uint32_t> target_bitrate{0};
    std::atomic<bool> stop{false};
    // The next encoded frame must be a keyframe.
    std::atomic<bool> keyframe{false};

    quorvane::proto::Quality current_quality();
    CaptureGeometry current_geometry();
    void set_geometry(const CaptureGeometry& value);
    bool switch_pending();

    // The session's side.
    // Stores a switch request, dropping the reply of an older one.
    void request_switch(MonitorSwitch request);
    // A new quality, its height kept within 240..4320; the next frame is a
    // keyframe at the new size.
    void set_quality(const quorvane::proto::Quality& value);
    // The session took frame `seq` from the channel at `now_us`.
    void frame_sent(uint64_t seq, uint64_t now_us);
    // The viewer acknowledged `seq`: raises `acked_seq` and feeds the bitrate
    // controller; a changed bitrate is logged and becomes `target_bitrate`.
    void frame_acked(uint64_t seq);
};

// The host's capture settings, copied when a session starts its thread.
struct CaptureConfig {
    std::optional<uint32_t> bitrate;  // bit/s; absent: chosen from the picture size
    uint32_t fps = 60;
};

// The thread's start report, sent once: the session builds its SessionInfo from it.
struct CaptureStarted {
    std::string encoder_name;
    uint32_t width = 0;  // the captured source size
    uint32_t height = 0;
};

// One access unit handed from the thread to the session.
struct EncodedFrame {
    std::vector<uint8_t> data;
    uint64_t seq = 0;         // 1 for the first unit of the session, +1 for each
    uint64_t capture_us = 0;  // monotonic µs of the picture
    uint32_t encode_us = 0;
    uint32_t width = 0;  // encoded picture size
    uint32_t height = 0;
    uint32_t size = 0;  // length of `data`
    uint32_t monitor = 0;
    bool keyframe = false;

    // The record written in front of `data` on the video stream.
    quorvane::proto::FrameHeader header() const;
};

using FrameSender = Sender<EncodedFrame>;
using FrameReceiver = Receiver<EncodedFrame>;
using StartReply = OneshotSender<Result<CaptureStarted>>;
using StartReceiver = OneshotReceiver<Result<CaptureStarted>>;

}  // namespace quorvane::capture
