// The loops of a running viewer connection beside the video stream: the host's messages on
// the control stream, everything the viewer sends, and the session-long forwarding of the
// window's messages to whichever connection is current.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/audio/link.h"
#include "desktop/clipboard/text_clipboard.h"
#include "desktop/viewer/session_state.h"
#include "desktop/viewer/viewer_wake.h"
#include "proto/frame_stream.h"

namespace quorvane::viewer {

// The clock offset from the host's answers to pings: only answers whose round trip is
// within 500 µs of the best seen on this connection count.
class PongClock {
  public:
    // Applies one `Pong` received at `now_us`; gives the new offset when it counts.
    std::optional<int64_t> apply(uint64_t t_us, uint64_t host_t_us, uint64_t now_us);

  private:
    uint64_t best_ = std::numeric_limits<uint64_t>::max();
};

// The plain-text clipboard sync of one connection, for a host that offers it.
struct TextClipboardSync {
    os::SystemClipboard& clipboard;
    clipboard::TextClipboard state;
    // A local text goes here on its way to the host.
    WindowSender window;
};

// Reads and handles the host's messages until the stream fails or the host stays silent
// for `silence`; gives what ended it. Wake adapters and grants go into `wake`. With
// `text_sync`, the host's clipboard texts are written and the local clipboard is polled after
// every handled message.
asio::awaitable<Error> run_host_messages(quorvane::proto::FrameInput& control, ViewerUi& ui,
                                         audio::AudioLinkCell& audio, ClockOffsetCell clock_offset,
                                         ViewerWake& wake,
                                         std::chrono::steady_clock::duration silence,
                                         TextClipboardSync* text_sync = nullptr);

// Sends the window's messages, a ping every `ping_period` and the microphone; ends without
// error once the connection channel has ended, or with the first failed write.
asio::awaitable<Status> run_viewer_outgoing(quorvane::proto::FrameOutput& control,
                                            ConnectionReceiver& messages,
                                            audio::AudioLinkCell& audio,
                                            audio::PacketReceiver& packets,
                                            audio::ReportReceiver& reports,
                                            std::chrono::steady_clock::duration ping_period);

// For the whole session: remembers quality and sound choices, hands the window's messages
// to the current connection (dropping them while none is up), and fires `window_closed` at
// the window's end marker.
asio::awaitable<void> forward_window_messages(WindowReceiver window,
                                              std::shared_ptr<ViewerControlCell> control,
                                              ConnectionSender connection,
                                              OneshotSender<bool> window_closed);

}  // namespace quorvane::viewer
