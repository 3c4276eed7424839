/*
 * Starts a session's capture thread and ends it in one of two ways. start_session_capture hands
 * the sending ends of the channels to the thread and keeps the receiving ends. Ending goes through
 * stop(), after which the thread is either detached or moved to the blocking pool and joined there
 * under a time limit.
 */
#include "desktop/host/capture_handle.h"

#include <system_error>

#include "common/runtime/blocking.h"
#include "common/runtime/timeout.h"
#include "common/system_error.h"

namespace quorvane::host {
namespace {

// A thread joined on the blocking pool; one that is never joined (the pool stopped before
// the work ran) is let go instead of ending the process.
struct ThreadToJoin {
    std::thread thread;
    // A moved-from std::thread is not joinable, so the copies left behind on the way into the pool
    // do nothing in their destructor.
    ThreadToJoin(std::thread t) : thread(std::move(t)) {}
    ThreadToJoin(ThreadToJoin&&) noexcept = default;
    ~ThreadToJoin() {
        if (thread.joinable()) {
            thread.detach();
        }
    }
    void operator()() {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

}  // namespace

void CaptureHandle::stop() {
    // A moved-from handle has no control record, yet its destructor still comes through here.
    if (control) {
        control->stop.store(true);
    }
    frames.close();
    while (true) {
        auto left = frames.try_recv();
        if (!left || !*left) {
            break;
        }
    }
}

void CaptureHandle::release() {
    stop();
    if (thread.joinable()) {
        thread.detach();
    }
}

asio::awaitable<CaptureHandle::Joined> CaptureHandle::stop_and_join(
    std::chrono::steady_clock::duration limit) {
    stop();
    if (!thread.joinable()) {
        co_return Joined::Ended;
    }
    // From here the handle owns no thread: its destructor detaches nothing, and a later call
    // returns Ended without waiting.
    ThreadToJoin join(std::move(thread));
    auto joined = co_await with_timeout(spawn_blocking(std::move(join)), limit);
    if (joined) {
        co_return Joined::Ended;
    }
    co_return joined.error().is(ErrorKind::Timeout) ? Joined::TimedOut : Joined::NotWaited;
}

Result<StartedCapture> start_session_capture(const HostState& state,
                                             capture::CaptureEnvironment environment) {
    auto control = std::make_shared<capture::CaptureControl>();
    auto [frame_tx, frame_rx] = make_channel<capture::EncodedFrame>(capture::kFrameChannelCapacity);
    auto [start_tx, start_rx] = make_oneshot<Result<capture::CaptureStarted>>();
    capture::CaptureConfig config{state.capture.bitrate, state.capture.fps};
    StartedCapture started;
    // The handle takes its own reference before `control` is moved on; if the start throws,
    // `started` is destroyed with an empty thread.
    started.handle.control = control;
    started.handle.frames = std::move(frame_rx);
    started.start = std::move(start_rx);
    try {
        started.handle.thread =
            capture::start_capture_thread(std::move(control), std::move(frame_tx),
                                          std::move(start_tx), config, std::move(environment));
    } catch (const std::system_error& e) {
        return failf("не удалось запустить поток захвата: {}", os_error_text(e.code()));
    }
    return started;
}

}  // namespace quorvane::host
