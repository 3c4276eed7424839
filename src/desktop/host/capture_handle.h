// A session's "capture" thread with what the session keeps of it: the control record it
// shares with the thread and the receiving side of its frames.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/capture/capture_control.h"
#include "desktop/capture/capture_thread.h"
#include "desktop/host/host_state.h"

namespace quorvane::host {

struct CaptureHandle {
    std::shared_ptr<capture::CaptureControl> control;
    capture::FrameReceiver frames;
    std::thread thread;

    CaptureHandle() = default;
    CaptureHandle(CaptureHandle&&) noexcept = default;
    CaptureHandle& operator=(CaptureHandle&&) = delete;
    // Releases: the thread is told to stop and let go without waiting for it.
    ~CaptureHandle() { release(); }

    // Asks the thread to stop, closes the frame channel and drops the frames in it.
    void stop();
    // Stops and lets the thread go on to its end by itself.
    void release();
    // How a wait for the thread ended.
    enum class Joined {
        Ended,     // the thread has ended
        TimedOut,  // it was still running when the limit passed
        // The wait could not run: the host is stopping and its pool for blocking work with
        // it. The thread is let go, as after a time-out, but no time has passed.
        NotWaited,
    };
    // Stops and waits for the thread on the blocking pool, at most `limit`; a thread that has
    // not ended by then is left to end by itself.
    asio::awaitable<Joined> stop_and_join(std::chrono::steady_clock::duration limit);
};

struct StartedCapture {
    CaptureHandle handle;
    capture::StartReceiver start;
};

// Starts the session's "capture" thread with the host's capture settings.
Result<StartedCapture> start_session_capture(const HostState& state,
                                             capture::CaptureEnvironment environment);

}  // namespace quorvane::host
