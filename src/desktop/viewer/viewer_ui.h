// What a viewer session and its window share: the frames read from the host, the state the
// session wants shown, the host's monitors, and the window's end. The session drives the
// window only through `ViewerUi`; the window runs on a thread of its own ("viewer").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "proto/session_records.h"

namespace quorvane::viewer {

// One frame as the session read it from the video stream: its header and its access unit.
struct ReceivedFrame {
    quorvane::proto::FrameHeader header;
    std::vector<uint8_t> data;
};

// What the session wants the window to show next.
struct ViewerState {
    // The initial value, and the value once the window has taken a state.
    struct NothingNew {
        bool operator==(const NothingNew&) const = default;
    };
    // A connection has (re)started: the window title and the host's screen size.
    struct Session {
        std::string title;
        uint32_t screen_width = 0;
        uint32_t screen_height = 0;
        bool operator==(const Session&) const = default;
    };
    // Between connections: reconnecting, waiting for or checking a new password.
    struct Status {
        std::string text;
        bool operator==(const Status&) const = default;
    };
    std::variant<NothingNew, Session, Status> value;
    bool operator==(const ViewerState&) const = default;
};

class ViewerUi {
  public:
    virtual ~ViewerUi() = default;
    // Queues a frame for the window.
    virtual void push_frame(ReceivedFrame frame) = 0;
    // Closes the window, showing `reason` when there is one; the first call wins.
    virtual void close(std::optional<std::string> reason) = 0;
    // Drops the queued frames and the monitor list and hands the window a new state;
    // `characters`: the host takes typed characters (meaningful with `Session`).
    virtual void set_state(ViewerState state, bool characters) = 0;
    virtual void set_monitors(std::vector<quorvane::proto::Monitor> monitors) = 0;
    // Asks the user for a new password: the password, nothing when none was given, or an
    // error. Touches nothing of the window.
    virtual asio::awaitable<Result<std::optional<std::string>>> ask_password() = 0;
};

}  // namespace quorvane::viewer
