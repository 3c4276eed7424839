// The record a session fills and its window drains (`ViewerWindowShared`), the event that
// wakes the window, and the session's handle on them (`ViewerUi`).
//
// The frame queue is bounded in frames and bytes: when a push overflows it, the oldest queued
// frames are dropped, their sequence numbers kept for the acknowledgement, and the window is
// told so that it waits for a keyframe and asks for one. A slow window never grows memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/viewer/viewer_ui.h"

namespace quorvane::viewer {

struct FrameQueueLimits {
    size_t frames = 64;
    size_t bytes = 32 << 20;
};

// An auto-reset event: `set` from any thread, `take` by the window. The window attaches a
// notifier that ends its wait; a `set` before that is kept in the flag.
class WakeEvent {
  public:
    void set();
    // Whether the event was set since the last take; resets it.
    bool take();
    void attach(std::function<void()> notify);
    void detach();

  private:
    std::mutex mutex_;
    bool signalled_ = false;
    std::function<void()> notify_;
};

// Whether the session closed the window, and with which reason.
struct CloseState {
    bool closed = false;
    std::optional<std::string> reason;
    bool operator==(const CloseState&) const = default;
};

// Everything one wake-up of the window takes.
struct DrainedRecord {
    std::vector<ReceivedFrame> frames;
    // Sequence numbers of frames the queue dropped since the last drain, oldest first; they
    // are older than `frames`.
    std::vector<uint64_t> dropped_seqs;
    // Frames were dropped: the next frames until a keyframe cannot be decoded.
    bool frames_dropped = false;
    CloseState close;
    std::optional<ViewerState> state;  // none: nothing new
    bool characters = false;
    std::optional<std::vector<quorvane::proto::Monitor>> monitors;
};

class ViewerWindowShared {
  public:
    explicit ViewerWindowShared(FrameQueueLimits limits = {}) : limits_(limits) {}

    void push_frame(ReceivedFrame frame);
    void close(std::optional<std::string> reason);
    void set_state(ViewerState state, bool characters);
    void set_monitors(std::vector<quorvane::proto::Monitor> monitors);

    // Takes everything pending; the close state is copied and stays.
    DrainedRecord drain();
    WakeEvent& event() { return event_; }

  private:
    const FrameQueueLimits limits_;
    std::mutex mutex_;
    std::deque<ReceivedFrame> frames_;
    size_t queued_bytes_ = 0;
    std::deque<uint64_t> dropped_seqs_;
    bool frames_dropped_ = false;
    std::optional<std::vector<quorvane::proto::Monitor>> monitors_;
    std::optional<ViewerState> state_;
    bool characters_ = false;
    CloseState close_;
    WakeEvent event_;
};

// Asks the user for a new password (the re-prompt process).
using PasswordAsker = std::function<asio::awaitable<Result<std::optional<std::string>>>()>;

// The session's handle: the five operations on the shared record. Releasing it closes the
// window (without a reason) and waits for thread "viewer" to end.
class ViewerUiHandle final : public ViewerUi {
  public:
    ViewerUiHandle(std::shared_ptr<ViewerWindowShared> shared, PasswordAsker ask_password)
        : shared_(std::move(shared)), ask_password_(std::move(ask_password)) {}
    ~ViewerUiHandle() override;

    void push_frame(ReceivedFrame frame) override { shared_->push_frame(std::move(frame)); }
    void close(std::optional<std::string> reason) override { shared_->close(std::move(reason)); }
    void set_state(ViewerState state, bool characters) override {
        shared_->set_state(std::move(state), characters);
    }
    void set_monitors(std::vector<quorvane::proto::Monitor> monitors) override {
        shared_->set_monitors(std::move(monitors));
    }
    asio::awaitable<Result<std::optional<std::string>>> ask_password() override;

    // The window thread, joined when the handle goes.
    void own_thread(std::thread thread) { thread_ = std::move(thread); }

  private:
    std::shared_ptr<ViewerWindowShared> shared_;
    PasswordAsker ask_password_;
    std::thread thread_;
};

}  // namespace quorvane::viewer
