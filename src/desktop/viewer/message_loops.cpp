/*
 * Carries the traffic of a connected viewer beside its video, in three coroutines.
 * run_host_messages reads the control stream and hands what it gets to a handler that updates the
 * window, audio link, clock offset, wake data or clipboard. run_viewer_outgoing writes window
 * messages, pings and microphone packets to the host and feeds audio reports into the same link.
 * forward_window_messages records the user's choices in the shared control cell and passes
 * messages on only while a connection is up. Local clipboard text found by the reader goes out
 * through a window sender, so it takes the window's route to the host.
 */
#include "desktop/viewer/message_loops.h"

#include "common/clock.h"
#include "common/log.h"
#include "common/peer_text.h"
#include "common/runtime/interval.h"
#include "common/runtime/select.h"
#include "common/runtime/timeout.h"
#include "desktop/audio/session_audio.h"
#include "desktop/tray/tray.h"
#include "proto/debug_text.h"
#include "proto/frames.h"

namespace quorvane::viewer {
namespace {

constexpr std::string_view kTarget = "quorvane::viewer";
using quorvane::proto::HostMessage;
using quorvane::proto::ViewerMessage;

// What the host or the sound has to say reaches the user as a desktop notice.
void show_notice(std::string text) {
    tray::show_tray_notice(tray::kAppTitle, std::move(text));
}

// One handler per host message. Handlers may move the message's contents out: the message is
// dropped after it.
class HostMessageHandler {
  public:
    // Keeps only references and one pointer, because a handler is built anew for each message:
    // state that must last between messages stays with the caller. text_sync may be null.
    HostMessageHandler(ViewerUi& ui, audio::AudioLinkCell& audio,
                       const ClockOffsetCell& clock_offset, PongClock& pongs, ViewerWake& wake,
                       TextClipboardSync* text_sync)
        : ui_(ui),
          audio_(audio),
          clock_offset_(clock_offset),
          pongs_(pongs),
          wake_(wake),
          text_sync_(text_sync) {}

    void on(HostMessage::Clipboard& text) {
        if (text_sync_ == nullptr) {
            // The host's text, cut short: it may be 256 KiB.
            log_debug(kTarget, "от хоста: {}", quorvane::proto::peer_debug_text(text));
            return;
        }
        // The poll in run_host_messages uses this same state right after the message is handled,
        // so writing and polling work from one record of the clipboard.
        clipboard::set_text_clipboard(text_sync_->state, text_sync_->clipboard,
                                      std::move(text.text));
    }
    void on(const HostMessage::Pong& pong) {
        // A pong whose round trip is too long gives nothing, and the offset stored before it stays
        // in use.
        if (auto offset = pongs_.apply(pong.t_us, pong.host_t_us, now_micros())) {
            clock_offset_->store(*offset);
        }
    }
    void on(const HostMessage::Notice& notice) {
        // Sanitized once, ahead of both uses; the log line comes first because the notice takes
        // the string away.
        std::string text = sanitize_peer_text(notice.text, kPeerNoticeMaxChars);
        log_info(kTarget, "хост: {}", text);
        show_notice(std::move(text));
    }
    void on(HostMessage::Audio& packet) {
        auto link = audio_.lock();
        audio::queue_audio_packet(*link, std::move(packet.packet));
    }
    void on(const HostMessage::AudioStatus& status) {
        {
            // The inner block releases the audio link before the notice is shown, so the tray call
            // does not hold up other users of the link.
            auto link = audio_.lock();
            audio::apply_host_audio_status(*link, status);
        }
        show_notice(sanitize_peer_text(status.message, kPeerNoticeMaxChars));
    }
    void on(HostMessage::WakeAdapters& list) { wake_.store_adapters(std::move(list.adapters)); }
    void on(const HostMessage::WakeAccess& access) { wake_.store_grant(access.grant); }
    void on(HostMessage::Monitors& monitors) { ui_.set_monitors(std::move(monitors.monitors)); }
    // Out of place once the session runs: the login's messages.
    void on(const HostMessage::Hello& message) { unused(message); }
    void on(const HostMessage::Confirm& message) { unused(message); }
    void on(const HostMessage::AuthFailed& message) { unused(message); }
    void on(const HostMessage::SessionInfo& message) { unused(message); }
    void on(const HostMessage::Hello2& message) { unused(message); }
    // The host's pointer position: this viewer does not draw it.
    void on(const HostMessage::CursorPos& message) { unused(message); }

  private:
    template <class Message>
    static void unused(const Message& message) {
        log_debug(kTarget, "от хоста: {}", quorvane::proto::peer_debug_text(message));
    }
    ViewerUi& ui_;
    audio::AudioLinkCell& audio_;
    const ClockOffsetCell& clock_offset_;
    PongClock& pongs_;
    ViewerWake& wake_;
    TextClipboardSync* text_sync_;
};

void handle_host_message(HostMessage& message, ViewerUi& ui, audio::AudioLinkCell& audio,
                         const ClockOffsetCell& clock_offset, PongClock& pongs, ViewerWake& wake,
                         TextClipboardSync* text_sync) {
    HostMessageHandler handler(ui, audio, clock_offset, pongs, wake, text_sync);
    // The message goes in as non-const, which lets the clipboard, audio, adapter and monitor
    // overloads move their data out.
    quorvane::proto::dispatch(message, handler);
}

}  // namespace

// Assumes that the host stamped its time halfway through the round trip. With t_us 1000, now_us
// 5000 and host_t_us 90000 the round trip is 4000, the midpoint 3000 and the offset 87000.
std::optional<int64_t> PongClock::apply(uint64_t t_us, uint64_t host_t_us, uint64_t now_us) {
    // Unsigned subtraction would wrap to a huge value if now_us were behind t_us, so that case
    // counts as zero.
    const uint64_t round_trip = now_us > t_us ? now_us - t_us : 0;
    // The first pong has no best to compare with, and adding 500 to the initial maximum would wrap
    // round to 499. After a best of 4000, a round trip of 4500 still counts and 4501 does not.
    if (best_ != std::numeric_limits<uint64_t>::max() && round_trip > best_ + 500) {
        return std::nullopt;
    }
    best_ = std::min(best_, round_trip);
    // Both sides are made signed before subtracting because the host's clock may be behind: 1000
    // against a midpoint of 6000 gives -5000.
    return static_cast<int64_t>(host_t_us) - static_cast<int64_t>(t_us + round_trip / 2);
}

asio::awaitable<Error> run_host_messages(quorvane::proto::FrameInput& control, ViewerUi& ui,
                                         audio::AudioLinkCell& audio, ClockOffsetCell clock_offset,
                                         ViewerWake& wake,
                                         std::chrono::steady_clock::duration silence,
                                         TextClipboardSync* text_sync) {
    // Lives as long as this call, so a fast round trip on an earlier connection cannot rule out
    // the pongs of this one.
    PongClock pongs;
    for (;;) {
        // The limit covers one read and starts again with the next, so a skipped message also
        // counts as a sign of life.
        auto read =
            co_await with_timeout(quorvane::proto::read_host_message_lenient(control), silence);
        if (!read) {
            // Only silence gets the text about restoring the connection; other read errors go to
            // the caller unchanged.
            if (read.error().is(ErrorKind::Timeout)) {
                co_return Error("хост не отвечает — восстанавливаю соединение");
            }
            co_return std::move(read).error();
        }
        if (!*read) {
            continue;  // skipped after its debug line
        }
        handle_host_message(**read, ui, audio, clock_offset, pongs, wake, text_sync);
        // The poll has no timer of its own: it runs at the pace of handled host messages, and a
        // skipped message does not trigger it.
        if (text_sync != nullptr) {
            if (auto text =
                    clipboard::poll_text_clipboard(text_sync->state, text_sync->clipboard)) {
                (void)text_sync->window.send(
                    ViewerMessage{ViewerMessage::Clipboard{std::move(*text)}});
            }
        }
    }
}

asio::awaitable<Status> run_viewer_outgoing(quorvane::proto::FrameOutput& control,
                                            ConnectionReceiver& messages,
                                            audio::AudioLinkCell& audio,
                                            audio::PacketReceiver& packets,
                                            audio::ReportReceiver& reports,
                                            std::chrono::steady_clock::duration ping_period) {
    Interval pings(co_await asio::this_coro::executor, ping_period);
    for (;;) {
        // One flat race: a branch that takes an item from its channel decides in that same
        // turn, so nothing taken is dropped. A race nested inside a branch could lose what its
        // inner race had taken when another branch of the outer race won in between.
        auto event = co_await select(messages.recv(), pings.tick(), packets.recv(), reports.recv());
        if (event.index() == 0) {
            auto message = std::get<0>(std::move(event));
            if (!message) {
                co_return Status{};  // the window is gone
            }
            // The local link learns the new choice before the host does, and its lock is released
            // before the write suspends.
            if (const auto* choice = message->get<ViewerMessage::AudioControl>()) {
                auto link = audio.lock();
                audio::set_audio_choice(*link, choice->listen, choice->microphone);
            }
            auto written = co_await quorvane::proto::write_viewer_message(control, *message);
            if (!written) {
                co_return written;
            }
        } else if (event.index() == 1) {
            const ViewerMessage ping{ViewerMessage::Ping{now_micros()}};
            auto written = co_await quorvane::proto::write_viewer_message(control, ping);
            if (!written) {
                co_return written;
            }
        } else if (event.index() == 3) {
            // Reports stay on this side: the link takes them in, and a status that comes of it is
            // shown to the user, not sent to the host.
            auto report = std::get<3>(std::move(event));
            if (report) {
                std::optional<audio::AudioStatus> status;
                {
                    auto link = audio.lock();
                    status = audio::take_audio_report(*link, *report);
                }
                if (status) {
                    show_notice(std::move(status->message));
                }
            }
        } else {
            auto packet = std::get<2>(std::move(event));
            if (!packet) {
                continue;
            }
            bool send = false;
            {
                // The decision is made under the lock and the write happens after it, so a slow
                // stream does not keep the audio link locked.
                auto link = audio.lock();
                send = audio::viewer_should_send(*link, *packet, std::chrono::steady_clock::now());
            }
            if (send) {
                const ViewerMessage microphone{
                    ViewerMessage::Microphone{std::move(packet->packet)}};
                auto written = co_await quorvane::proto::write_viewer_message(control, microphone);
                if (!written) {
                    co_return written;
                }
            }
        }
    }
}

asio::awaitable<void> forward_window_messages(WindowReceiver window,
                                              std::shared_ptr<ViewerControlCell> control,
                                              ConnectionSender connection,
                                              OneshotSender<bool> window_closed) {
    for (;;) {
        auto item = co_await window.recv();
        if (!item) {
            co_return;
        }
        // An empty item is the window's end marker. It fires the signal explicitly, while a
        // channel that has gone simply ends this coroutine and drops the sender.
        if (!*item) {
            (void)window_closed.send(true);
            co_return;
        }
        ViewerMessage message = std::move(**item);
        bool connected = false;
        {
            // Choices are recorded whether or not a connection is up, so one made during an outage
            // is kept even though its message is dropped. The connected flag is read under the
            // same lock that reconnect_session takes to clear it.
            std::lock_guard lock(control->mutex);
            if (const auto* quality = message.get<ViewerMessage::SetQuality>()) {
                control->value.quality = quality->quality;
            }
            if (const auto* sound = message.get<ViewerMessage::AudioControl>()) {
                control->value.listen = sound->listen;
                control->value.microphone = sound->microphone;
            }
            connected = control->value.connected;
        }
        if (connected) {
            (void)connection.send(std::move(message));
        }
    }
}

}  // namespace quorvane::viewer
