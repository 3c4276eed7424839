// One screen duplication per monitor, shared by every session of the process
// that captures that monitor. Each session keeps its own copy of the latest
// picture and sees every picture at most once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "desktop/capture/capture_log.h"
#include "desktop/capture/displays.h"
#include "os/display_server.h"
#include "os/video_image.h"

namespace quorvane::capture {

// The duplicated monitor, alive while at least one session holds it.
struct SharedCapture {
    std::mutex mutex;
    // Everything below is guarded by `mutex`.
    DisplayOutput output;
    // Absent after the duplication was lost or failed; the next
    // open_shared_capture makes it again.
    std::unique_ptr<os::Duplication> duplication;
    os::BgraImage image;         // the latest picture of any session
    uint64_t frame_counter = 0;  // raised for every new picture; 0 after a (re)make
    uint64_t present_us = 0;     // when `image` was taken
    os::PictureArea changed;     // where `image` differs from the picture before
    // Which duplication made the pictures: a new value for every (re)make, so
    // sessions whose copy belongs to an older one notice and restart.
    uint64_t source_id = 0;
};

// One session's hold on a shared capture and its own copy of the picture.
struct SessionCapture {
    std::shared_ptr<SharedCapture> shared;
    os::BgraImage image;
    uint64_t last_counter = 0;
    uint64_t source_id = 0;
    // Taken when the session opened the capture.
    uint32_t width = 0;
    uint32_t height = 0;
    os::DisplayRect rect;
    os::DisplayRotation rotation = os::DisplayRotation::Identity;
    std::string adapter_name;
};

// The process-wide map from a monitor's device name to its live shared
// capture. It never keeps a capture alive.
class SharedCaptures {
  public:
    Result<SessionCapture> open(os::DisplayServer& server, const DisplayOutput& output,
                                const CaptureLog& log = process_log());
    // Entries whose capture is still alive (for tests and diagnostics).
    size_t live_entries();

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<SharedCapture>> captures_;
};

SharedCaptures& process_shared_captures();

// Opens `output` on the display server and logs it.
Result<std::unique_ptr<os::Duplication>> start_duplication(os::DisplayServer& server,
                                                           const DisplayOutput& output,
                                                           const CaptureLog& log = process_log());

// The output's shared capture with its duplication present, and the
// session's own picture buffer of the duplication's size.
Result<SessionCapture> open_shared_capture(SharedCaptures& captures, os::DisplayServer& server,
                                           const DisplayOutput& output,
                                           const CaptureLog& log = process_log());

enum class SharedFrame { NewImage, NothingNew, Lost };
struct NextFrame {
    SharedFrame outcome = SharedFrame::NothingNew;
    uint64_t present_us = 0;  // NewImage: when the picture was taken
    // NewImage: where the session's image may differ from the one before.
    os::PictureArea changed;
};

// Waits until `deadline` for a picture this session has not seen, polling the
// duplication every 2 ms without holding the lock in between. A new picture is
// copied into `session.image` (what changed, when the image holds the picture before). Lost: the
// duplication is gone (for every session of the monitor) or was remade since this session opened
// it.
Result<NextFrame> next_shared_frame(SessionCapture& session,
                                    std::chrono::steady_clock::time_point deadline);

}  // namespace quorvane::capture
