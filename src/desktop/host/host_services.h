// What a host's sessions take from the machine and how long they wait for things. A real
// host uses the defaults; tests shorten the waits and swap the machine's parts for their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/audio/audio_types.h"
#include "desktop/capture/capture_thread.h"
#include "net/auth.h"
#include "os/clipboard.h"
#include "os/display_server.h"
#include "os/gamepad_bus.h"

namespace quorvane::host {

using namespace std::chrono_literals;

struct SessionTimings {
    using Duration = std::chrono::steady_clock::duration;
    // From the start of a session until the viewer has opened its control stream.
    Duration stream_wait = 10s;
    // The first message and the password exchange together; a viewer that dawdles there
    // holds one of the few places of connections that have not logged in.
    Duration login_deadline = 30s;
    // What a viewer gives its whole login; no connection waits for its password attempt
    // longer than fits inside it (see login_gate.h).
    Duration viewer_login_deadline = quorvane::net::kViewerLoginDeadline;
    // How long a refused viewer gets to take the last message.
    Duration refusal_drain = 2s;
    // While the input service runs, how long a new session waits for its broker to take the
    // session's input, and how often it tries meanwhile.
    Duration broker_wait = 3s;
    Duration broker_retry = 50ms;
    Duration start_report = 15s;
    Duration capture_failure_drain = 1s;
    // Longest silence of a viewer between two messages.
    Duration message_silence = 12s;
    Duration capture_stop = 3s;
    // A viewer that leaves stops its streams a moment before it closes the connection: how
    // long a session that lost a stream waits for that close.
    Duration viewer_leave = 1s;
    Duration monitor_reply = 8s;
    Duration cursor_period = 33ms;
    // A game pad without news for this long goes neutral.
    Duration gamepad_idle = 750ms;
};

// The mouse pointer as the cursor reports need it.
struct CursorSample {
    int32_t x = 0;
    int32_t y = 0;
    bool showing = false;
};

struct HostServices {
    SessionTimings timings;
    // Displays, encoders and shared captures of a session's capture thread.
    std::function<capture::CaptureEnvironment()> capture_environment;
    // The virtual game-pad bus; made when a session's first game-pad state arrives.
    std::function<std::unique_ptr<os::GamepadBus>()> gamepad_bus;
    std::function<audio::AudioEnvironment()> audio_environment;
    // Where the pointer is; nothing when it cannot be told.
    std::function<std::optional<CursorSample>()> cursor;
    // The desktop's clipboard for the plain-text sync; none: clipboard texts are ignored.
    os::ClipboardSource clipboard;
    // The name viewers see.
    std::string host_name;
    // Whether the input service runs, so that its broker is worth waiting for; none: it does
    // not.
    std::function<bool()> input_service_running;
};

// The machine's own parts: its display, libavcodec, uinput, PulseAudio and pointer.
std::shared_ptr<const HostServices> system_host_services();

// `COMPUTERNAME` when set, else the machine's host name, else "компьютер".
std::string this_host_name();

}  // namespace quorvane::host
