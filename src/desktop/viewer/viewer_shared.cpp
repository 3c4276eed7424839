/*
 * Passes frames, state, monitors and the close request from the session to the window thread
 * through one record under a mutex. Each writer changes the record, releases the lock and then
 * sets the wake event; the window empties everything at once with a drain. A consumer has to take
 * the event before draining: a push landing between a drain and a later take would lose its
 * wake-up.
 */
#include "desktop/viewer/viewer_shared.h"

namespace quorvane::viewer {

void WakeEvent::set() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    // Called with the mutex held, so a detach cannot return while the notifier is running. The
    // notifier must not call back into this event, or it would deadlock.
    if (notify_) {
        notify_();
    }
}

bool WakeEvent::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(signalled_, false);
}

void WakeEvent::attach(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

void WakeEvent::detach() {
    std::lock_guard lock(mutex_);
    notify_ = nullptr;
}

void ViewerWindowShared::push_frame(ReceivedFrame frame) {
    // Declared outside the locked block so that the dropped pixel data is freed after the mutex is
    // released.
    std::deque<ReceivedFrame> dropped;
    {
        std::lock_guard lock(mutex_);
        queued_bytes_ += frame.data.size();
        frames_.push_back(std::move(frame));
        // The newest frame always stays, even alone above the byte limit.
        while (frames_.size() > 1 &&
               (frames_.size() > limits_.frames || queued_bytes_ > limits_.bytes)) {
            // With the default 32 MiB limit, a 20 MiB frame pushed behind another of 20 MiB makes
            // 40 MiB: the older one goes and 20 MiB stays queued.
            queued_bytes_ -= frames_.front().data.size();
            dropped_seqs_.push_back(frames_.front().header.seq);
            dropped.push_back(std::move(frames_.front()));
            frames_.pop_front();
            frames_dropped_ = true;
        }
        // The host keeps the highest acknowledged number: the newest drops are what count.
        while (dropped_seqs_.size() > limits_.frames) {
            dropped_seqs_.pop_front();
        }
    }
    event_.set();
}

void ViewerWindowShared::close(std::optional<std::string> reason) {
    {
        std::lock_guard lock(mutex_);
        // A later close, such as the one from the handle's destructor, cannot replace the first
        // reason.
        if (!close_.closed) {
            close_ = CloseState{true, std::move(reason)};
        }
    }
    event_.set();
}

void ViewerWindowShared::set_state(ViewerState state, bool characters) {
    std::deque<ReceivedFrame> dropped;
    {
        std::lock_guard lock(mutex_);
        // Frames, and what the queue dropped, belong to the connection that ended.
        dropped.swap(frames_);
        queued_bytes_ = 0;
        dropped_seqs_.clear();
        frames_dropped_ = false;
        state_ = std::move(state);
        characters_ = characters;
        // An empty list rather than no value: the next drain then reports that the old monitors
        // are gone.
        monitors_.emplace();
    }
    event_.set();
}

void ViewerWindowShared::set_monitors(std::vector<quorvane::proto::Monitor> monitors) {
    {
        std::lock_guard lock(mutex_);
        monitors_ = std::move(monitors);
    }
    event_.set();
}

DrainedRecord ViewerWindowShared::drain() {
    DrainedRecord out;
    std::lock_guard lock(mutex_);
    out.frames.reserve(frames_.size());
    for (ReceivedFrame& frame : frames_) {
        out.frames.push_back(std::move(frame));
    }
    frames_.clear();
    queued_bytes_ = 0;
    out.dropped_seqs.assign(dropped_seqs_.begin(), dropped_seqs_.end());
    dropped_seqs_.clear();
    out.frames_dropped = std::exchange(frames_dropped_, false);
    // Copied, not moved, so every later drain still sees that the window was closed.
    out.close = close_;
    if (state_) {
        out.state = std::move(*state_);
        state_.reset();
        out.characters = characters_;
    }
    out.monitors = std::move(monitors_);
    monitors_.reset();
    return out;
}

ViewerUiHandle::~ViewerUiHandle() {
    // Without an owned thread there is nothing to wait for and the record is left open. Otherwise
    // the close comes first, since the join waits for the window thread to finish.
    if (thread_.joinable()) {
        shared_->close(std::nullopt);
        thread_.join();
    }
}

asio::awaitable<Result<std::optional<std::string>>> ViewerUiHandle::ask_password() {
    if (!ask_password_) {
        co_return std::optional<std::string>();
    }
    co_return co_await ask_password_();
}

}  // namespace quorvane::viewer
