#include "desktop/host/session_loop.h"

#include <algorithm>
#include <variant>

#include <asio/this_coro.hpp>

#include "common/log.h"
#include "common/runtime/blocking.h"
#include "common/runtime/channel.h"
#include "common/runtime/errors.h"
#include "common/runtime/interval.h"
#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "desktop/audio/link.h"
#include "desktop/audio/session_audio.h"
#include "desktop/capture/displays.h"
#include "desktop/clipboard/text_clipboard.h"
#include "desktop/gamepad/gamepad_error.h"
#include "desktop/gamepad/virtual_gamepad.h"
#include "desktop/host/answer_wait.h"
#include "desktop/host/monitor_switch.h"
#include "desktop/host/secure_attention.h"
#include "net/wol/adapters.h"
#include "net/wol/grant.h"
#include "proto/debug_text.h"
#include "proto/frames.h"

namespace quorvane::host {
namespace {

using quorvane::proto::HostMessage;
using quorvane::proto::InputEvent;
using quorvane::proto::ViewerMessage;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quorvane::host";
using ReadOutcome = Result<std::optional<ViewerMessage>>;

// Reads whole frames one after the other and hands them over; a frame is never abandoned
// halfway while the loop serves other events. Ends after the first read error.
asio::awaitable<void> read_messages(quorvane::net::RecvStream recv, Sender<ReadOutcome> out) {
    for (;;) {
        auto read = co_await quorvane::proto::read_viewer_message_or_finish(recv);
        const bool ended = !read;
        auto sent = co_await out.send(std::move(read));
        if (!sent || ended) {
            co_return;
        }
    }
}

// A receive that waits forever once its channel is known to be closed.
template <class T>
asio::awaitable<Result<T>> receive_or_idle(Receiver<T>& receiver, bool open) {
    if (!open) {
        auto slept = co_await sleep_until(Clock::time_point::max());
        (void)slept;
        co_return fail(task_cancelled());
    }
    co_return co_await receiver.recv();
}

bool is_pointer_event(const InputEvent& event) {
    return std::holds_alternative<InputEvent::MouseMove>(event.value) ||
           std::holds_alternative<InputEvent::MouseButton>(event.value) ||
           std::holds_alternative<InputEvent::Wheel>(event.value);
}

using RestartWait = AnswerWait<input::RestartResult>;

bool is_button_release(const InputEvent& event) {
    const auto* button = std::get_if<InputEvent::MouseButton>(&event.value);
    return button != nullptr && !button->down;
}

class SessionLoop {
  public:
    explicit SessionLoop(SessionLoopArgs& args)
        : args_(args),
          audio_(audio::new_audio_link(true, args.services->audio_environment
                                                 ? args.services->audio_environment()
                                                 : audio::AudioEnvironment{})),
          wake_agent_(*args.state->wake_agent.lock()) {}

    asio::awaitable<Status> run();

    // One handler per viewer message, judged by the owner's permissions as they were when the
    // message arrived (`allowed_`). An error ends the session.
    asio::awaitable<Status> on(const ViewerMessage::FrameAck& ack);
    asio::awaitable<Status> on(const ViewerMessage::RequestKeyframe& request);
    asio::awaitable<Status> on(const ViewerMessage::Ping& ping);
    asio::awaitable<Status> on(const ViewerMessage::Input& input);
    asio::awaitable<Status> on(const ViewerMessage::MonitorInput& routed);
    asio::awaitable<Status> on(const ViewerMessage::SetQuality& quality);
    asio::awaitable<Status> on(const ViewerMessage::Clipboard& copied);
    asio::awaitable<Status> on(const ViewerMessage::ClipboardSync& sync);
    asio::awaitable<Status> on(const ViewerMessage::SecureAttention& request);
    asio::awaitable<Status> on(const ViewerMessage::Restart& request);
    asio::awaitable<Status> on(const ViewerMessage::AudioControl& request);
    asio::awaitable<Status> on(const ViewerMessage::Microphone& microphone);
    asio::awaitable<Status> on(const ViewerMessage::GetWakeAdapters& request);
    asio::awaitable<Status> on(const ViewerMessage::Gamepad& pad_state);
    asio::awaitable<Status> on(const ViewerMessage::GetMonitors& request);
    asio::awaitable<Status> on(const ViewerMessage::SelectMonitor& select);
    // Out of place once the session runs: the login's messages.
    asio::awaitable<Status> on(const ViewerMessage::Hello& message) { co_return ignore(message); }
    asio::awaitable<Status> on(const ViewerMessage::Confirm& message) { co_return ignore(message); }
    asio::awaitable<Status> on(const ViewerMessage::Hello2& message) { co_return ignore(message); }
    asio::awaitable<Status> on(const ViewerMessage::Confirm2& message) {
        co_return ignore(message);
    }
    asio::awaitable<Status> on(const ViewerMessage::GetWakeAccess& message);

  private:
    const SessionTimings& timings() const { return args_.services->timings; }
    // Awaited operands are named locals: g++ 12 destroys temporaries of a co_await
    // expression twice.
    asio::awaitable<Status> send(const HostMessage& message) {
        auto written = co_await quorvane::proto::write_host_message(args_.send, message);
        co_return written;
    }
    // Nothing more to do: the loop ends normally (owner's disconnect) or with an error.
    asio::awaitable<std::optional<Status>> on_permission_change();
    asio::awaitable<std::optional<Status>> handle(const ViewerMessage& message);
    asio::awaitable<Status> on_cursor_tick();
    asio::awaitable<Status> on_audio_packet(const audio::CapturedPacket& packet);
    asio::awaitable<Status> on_audio_report(const audio::AudioReport& report);
    asio::awaitable<Status> on_secure_attention_answer(input::SecureAttentionResult result);
    asio::awaitable<Status> on_restart_answer(input::RestartResult result);
    // Hands a restart aimed at `aim` to the host's input: the wait for its answer.
    RestartWait::Wait ask_restart(const input::InputAim& aim) {
        auto asked = args_.state->input.lock()->request_restart(aim);
        return [asked = std::move(asked)](std::stop_token stop) {
            // A broker is given up after 1 s, so the answer comes; a stop only means nobody
            // takes it any more.
            return wait_for_asked(asked, stop).value_or(input::RestartResult::NoService);
        };
    }
    asio::awaitable<Status> send_audio_status(const std::optional<audio::AudioStatus>& status);
    asio::awaitable<Status> send_monitors();
    asio::awaitable<Status> poll_clipboard();
    // The desktop's clipboard, reached on first use; null when the host has none.
    os::SystemClipboard* clipboard() {
        if (!clipboard_ && args_.services->clipboard) {
            clipboard_ = args_.services->clipboard();
        }
        return clipboard_;
    }
    Status neutral_gamepad();
    Status apply_gamepad(const quorvane::proto::GamepadState& state);
    // A message the session does not act on: a debug line, and the session goes on.
    template <class Message>
    Status ignore(const Message& message) {
        log_debug(kTarget, "лишнее сообщение: {}", quorvane::proto::peer_debug_text(message));
        return {};
    }
    SessionLoopArgs& args_;
    audio::NewAudioLink audio_;
    quorvane::net::Permissions allowed_;
    bool requested_listen_ = false;
    bool requested_microphone_ = false;
    bool clipboard_sync_ = false;
    clipboard::TextClipboard text_clipboard_;
    os::SystemClipboard* clipboard_ = nullptr;
    std::optional<ScaledCursor> last_cursor_;
    std::unique_ptr<os::GamepadBus> bus_;
    std::unique_ptr<gamepad::VirtualGamepad> pad_;
    Clock::time_point last_gamepad_at_ = Clock::now();
    bool gamepad_error_reported_ = false;
    bool monitors_requested_ = false;
    bool wake_adapters_answered_ = false;
    bool wake_access_answered_ = false;
    // Its device key signs the wake grants; without one, wake access is not offered.
    std::shared_ptr<quorvane::net::wol::WakeAgent> wake_agent_;
    // Last: gone first, their waits stopped, when the session ends.
    SecureAttentionWait secure_attention_;
    RestartWait restart_{input::RestartResult::NoService};
};

// Where a viewer's input goes: the monitor it sees, on the host's display or on the broker's
// picture of a greeter or lock screen.
input::InputAim input_aim(const capture::CaptureGeometry& geometry) {
    return {geometry.rect, geometry.monitor == capture::kSecureDesktopMonitor
                               ? input::InputScreen::BrokerScreen
                               : input::InputScreen::OwnDisplay};
}

Status SessionLoop::neutral_gamepad() {
    if (!pad_ || !bus_) {
        return {};
    }
    return gamepad::apply_gamepad_state(*bus_, pad_, quorvane::proto::GamepadState{});
}

asio::awaitable<std::optional<Status>> SessionLoop::on_permission_change() {
    const auto value = args_.permissions.borrow_and_update();
    if (!value) {
        co_return Status{};
    }
    if (!value->control) {
        args_.state->input.lock()->release_viewer_input(args_.viewer, false);
        (void)neutral_gamepad();
    }
    std::optional<audio::AudioStatus> status;
    {
        auto link = audio_.link->lock();
        status = audio::apply_audio_request(
            *link, audio::AudioControl{requested_listen_, requested_microphone_}, value->audio,
            value->microphone);
    }
    auto sent = co_await send_audio_status(status);
    if (!sent) {
        co_return sent;
    }
    co_return std::nullopt;
}

asio::awaitable<Status> SessionLoop::send_audio_status(
    const std::optional<audio::AudioStatus>& status) {
    if (!status) {
        co_return Status{};
    }
    const HostMessage reply = HostMessage::AudioStatus{*status};
    co_return co_await send(reply);
}

ScaledCursor scale_cursor_impl(const os::DisplayRect& rect, const CursorSample& cursor) {
    auto axis = [](int32_t position, int32_t low, int32_t high) {
        const double span = std::max<double>(1.0, static_cast<double>(high - low) - 1.0);
        const double share = std::clamp((static_cast<double>(position) - low) / span, 0.0, 1.0);
        return static_cast<uint16_t>(std::clamp(share * 65535.0, 0.0, 65535.0));
    };
    ScaledCursor out;
    out.x = axis(cursor.x, rect.left, rect.right);
    out.y = axis(cursor.y, rect.top, rect.bottom);
    out.visible = cursor.showing && rect.left <= cursor.x && cursor.x < rect.right &&
                  rect.top <= cursor.y && cursor.y < rect.bottom;
    return out;
}

asio::awaitable<Status> SessionLoop::on_cursor_tick() {
    if (pad_ && Clock::now() - last_gamepad_at_ > timings().gamepad_idle) {
        (void)neutral_gamepad();
    }
    if (!args_.services->cursor) {
        co_return Status{};
    }
    const auto rect = args_.control.current_geometry().rect;
    const auto sample = args_.services->cursor();
    if (!sample) {
        co_return Status{};
    }
    const auto scaled = scale_cursor_impl(rect, *sample);
    if (last_cursor_ == scaled) {
        co_return Status{};
    }
    last_cursor_ = scaled;
    const HostMessage reply = HostMessage::CursorPos{scaled.x, scaled.y, scaled.visible};
    co_return co_await send(reply);
}

asio::awaitable<Status> SessionLoop::send_monitors() {
    std::vector<quorvane::proto::Monitor> monitors;
    if (auto* displays = args_.displays) {
        auto listing = [displays] { return capture::list_monitors(*displays); };
        auto listed = co_await spawn_blocking(std::move(listing));
        if (listed) {
            monitors = std::move(*listed);
        }
    }
    const HostMessage reply = HostMessage::Monitors{std::move(monitors)};
    co_return co_await send(reply);
}

// While the viewer syncs plain text: a new text on the host's clipboard goes to it.
asio::awaitable<Status> SessionLoop::poll_clipboard() {
    auto* desktop = clipboard_sync_ ? clipboard() : nullptr;
    if (desktop == nullptr) {
        co_return Status{};
    }
    auto text = clipboard::poll_text_clipboard(text_clipboard_, *desktop);
    if (!text) {
        co_return Status{};
    }
    const HostMessage reply = HostMessage::Clipboard{std::move(*text)};
    co_return co_await send(reply);
}

asio::awaitable<std::optional<Status>> SessionLoop::handle(const ViewerMessage& message) {
    // The owner may have disconnected the viewer while the message was on its way.
    const auto permissions = args_.permissions.borrow();
    if (!permissions) {
        co_return Status{};
    }
    allowed_ = *permissions;
    auto handled = co_await quorvane::proto::dispatch(message, *this);
    if (!handled) {
        co_return handled;
    }
    co_return std::nullopt;
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::FrameAck& ack) {
    args_.control.frame_acked(ack.seq);
    co_return Status{};
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::RequestKeyframe&) {
    args_.control.keyframe.store(true);
    co_return Status{};
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::Ping& ping) {
    args_.control.rtt_us.store(static_cast<uint64_t>(args_.connection.rtt().count()));
    const HostMessage reply = HostMessage::Pong{ping.t_us, now_micros()};
    co_return co_await send(reply);
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::Input& input) {
    if (!allowed_.control) {
        co_return ignore(input);
    }
    const auto geometry = args_.control.current_geometry();
    // A viewer that knows the monitors points through `MonitorInput`.
    if (monitors_requested_ && geometry.monitor != 0 && is_pointer_event(input.event)) {
        co_return Status{};
    }
    args_.state->input.lock()->track_viewer_input(args_.viewer, input_aim(geometry), input.event);
    co_return Status{};
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::MonitorInput& routed) {
    if (!allowed_.control) {
        co_return ignore(routed);
    }
    const auto geometry = args_.control.current_geometry();
    if (routed.monitor == geometry.monitor || is_button_release(routed.event)) {
        args_.state->input.lock()->route_viewer_input(args_.viewer, input_aim(geometry),
                                                      routed.event);
    }
    co_return Status{};
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::SetQuality& quality) {
    log_info(kTarget, "зритель просит качество: {}", quorvane::proto::debug_text(quality.quality));
    args_.control.set_quality(quality.quality);
    args_.control.keyframe.store(true);
    co_return Status{};
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::Clipboard& copied) {
    clipboard_sync_ = true;
    if (auto* desktop = clipboard()) {
        clipboard::set_text_clipboard(text_clipboard_, *desktop, copied.text);
    }
    co_return Status{};
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::ClipboardSync& sync) {
    clipboard_sync_ = sync.on;
    co_return Status{};
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::SecureAttention& request) {
    if (!allowed_.control) {
        co_return ignore(request);
    }
    const auto aim = input_aim(args_.control.current_geometry());
    auto executor = co_await asio::this_coro::executor;
    // Answered on a task of its own: the session goes on reading its viewer meanwhile.
    if (!secure_attention_.start(executor, aim, [this](const input::InputAim& asked) {
            return ask_secure_attention(*args_.state->input.lock(), asked);
        })) {
        log_debug(kTarget, "Ctrl+Alt+Del ещё выполняется — повтор после ответа");
    }
    co_return Status{};
}

asio::awaitable<Status> SessionLoop::on_secure_attention_answer(
    input::SecureAttentionResult result) {
    if (const auto kept = secure_attention_.take_kept()) {
        auto executor = co_await asio::this_coro::executor;
        secure_attention_.start(executor, *kept, [this](const input::InputAim& asked) {
            return ask_secure_attention(*args_.state->input.lock(), asked);
        });
    }
    const auto notice = secure_attention_notice(result);
    if (!notice) {
        co_return Status{};
    }
    // Nothing visible happened on the host: the viewer learns why rather than waiting for a
    // screen.
    const HostMessage reply = HostMessage::Notice{*notice};
    co_return co_await send(reply);
}

namespace {

// What the viewer is told of its restart request: the true reason when it went nowhere.
std::string_view restart_notice(input::RestartResult result) {
    switch (result) {
        case input::RestartResult::Requested:
            return "Перезагрузка запрошена. После запуска системы подключитесь по тому же ID и "
                   "постоянному паролю.";
        case input::RestartResult::ServiceBusy:
            return "Перезагрузка не передана: служба ввода на управляемом ПК занята другим "
                   "хостом. Повторите запрос позже.";
        case input::RestartResult::NoService:
            return "Перезагрузка не передана: служба ввода на управляемом ПК не отвечает.";
        case input::RestartResult::NoSystemHost:
            break;
    }
    return "Перезагрузка недоступна: включите системный хост на управляемом ПК.";
}

}  // namespace

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::Restart& request) {
    if (!allowed_.control) {
        co_return ignore(request);
    }
    if (!args_.state->system_host_ready.load()) {
        const HostMessage reply =
            HostMessage::Notice{std::string(restart_notice(input::RestartResult::NoSystemHost))};
        co_return co_await send(reply);
    }
    const auto aim = input_aim(args_.control.current_geometry());
    auto executor = co_await asio::this_coro::executor;
    // A broker may take up to a second to answer: the session goes on reading its viewer.
    if (!restart_.start(executor, aim,
                        [this](const input::InputAim& asked) { return ask_restart(asked); })) {
        log_debug(kTarget, "перезагрузка ещё запрашивается — повтор после ответа");
    }
    co_return Status{};
}

asio::awaitable<Status> SessionLoop::on_restart_answer(input::RestartResult result) {
    if (const auto kept = restart_.take_kept()) {
        auto executor = co_await asio::this_coro::executor;
        restart_.start(executor, *kept,
                       [this](const input::InputAim& asked) { return ask_restart(asked); });
    }
    const HostMessage reply = HostMessage::Notice{std::string(restart_notice(result))};
    co_return co_await send(reply);
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::AudioControl& request) {
    requested_listen_ = request.listen;
    requested_microphone_ = request.microphone;
    std::optional<audio::AudioStatus> status;
    {
        auto link = audio_.link->lock();
        status = audio::apply_audio_request(*link, request, allowed_.audio, allowed_.microphone);
    }
    co_return co_await send_audio_status(status);
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::Microphone& microphone) {
    if (!allowed_.microphone) {
        co_return ignore(microphone);
    }
    auto link = audio_.link->lock();
    audio::queue_audio_packet(*link, microphone.packet);
    co_return Status{};
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::GetWakeAdapters& request) {
    if (wake_adapters_answered_) {
        co_return ignore(request);
    }
    wake_adapters_answered_ = true;
    auto reading = quorvane::spawn_blocking(quorvane::net::wol::list_wake_adapters);
    auto adapters = co_await std::move(reading);
    const HostMessage reply =
        adapters ? HostMessage{HostMessage::WakeAdapters{std::move(*adapters)}}
                 : HostMessage{HostMessage::Notice{"Wake-on-LAN: " + adapters.error().full()}};
    co_return co_await send(reply);
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::GetWakeAccess& request) {
    if (!wake_agent_ || wake_access_answered_) {
        co_return ignore(request);
    }
    wake_access_answered_ = true;
    auto reading = quorvane::spawn_blocking(quorvane::net::wol::list_wake_adapters);
    auto adapters = co_await std::move(reading);
    auto grant =
        adapters
            ? quorvane::net::wol::issue_grant(*wake_agent_->key, request.viewer_key, *adapters)
            : quorvane::Result<quorvane::proto::Grant>(quorvane::fail(std::move(adapters).error()));
    const HostMessage reply =
        grant ? HostMessage{HostMessage::WakeAccess{std::move(*grant)}}
              : HostMessage{HostMessage::Notice{"Пробуждение: " + grant.error().full()}};
    co_return co_await send(reply);
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::Gamepad& pad_state) {
    if (!allowed_.control) {
        co_return ignore(pad_state);
    }
    last_gamepad_at_ = Clock::now();
    const Status applied = apply_gamepad(pad_state.state);
    if (applied) {
        gamepad_error_reported_ = false;
        co_return Status{};
    }
    // One notice per run of failures.
    if (gamepad_error_reported_) {
        co_return Status{};
    }
    gamepad_error_reported_ = true;
    const HostMessage reply = HostMessage::Notice{applied.error().full()};
    co_return co_await send(reply);
}

Status SessionLoop::apply_gamepad(const quorvane::proto::GamepadState& state) {
    if (!bus_ && args_.services->gamepad_bus) {
        bus_ = args_.services->gamepad_bus();
    }
    if (!bus_) {
        return fail(gamepad::kGamepadDriverHint, quorvane::gamepad::kGamepadError);
    }
    return gamepad::apply_gamepad_state(*bus_, pad_, state);
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::GetMonitors&) {
    monitors_requested_ = true;
    co_return co_await send_monitors();
}

asio::awaitable<Status> SessionLoop::on(const ViewerMessage::SelectMonitor& select) {
    auto switched = co_await switch_monitor(args_.control, select.monitor, timings().monitor_reply);
    if (switched) {
        co_return Status{};
    }
    const HostMessage reply =
        HostMessage::Notice{fmt::format("Монитор: {}", switched.error().full())};
    auto noticed = co_await send(reply);
    if (!noticed) {
        co_return noticed;
    }
    co_return co_await send_monitors();
}

// The host's sound goes out while the viewer listens and may.
asio::awaitable<Status> SessionLoop::on_audio_packet(const audio::CapturedPacket& packet) {
    const auto permissions = args_.permissions.borrow();
    bool forward = false;
    {
        auto link = audio_.link->lock();
        forward = audio::host_should_send(*link, packet, args_.state->clock.now(),
                                          permissions && permissions->audio);
    }
    if (!forward) {
        co_return Status{};
    }
    const HostMessage reply = HostMessage::Audio{packet.packet};
    co_return co_await send(reply);
}

asio::awaitable<Status> SessionLoop::on_audio_report(const audio::AudioReport& report) {
    std::optional<audio::AudioStatus> status;
    {
        auto link = audio_.link->lock();
        status = audio::take_audio_report(*link, report);
    }
    co_return co_await send_audio_status(status);
}

asio::awaitable<Status> SessionLoop::run() {
    auto executor = co_await asio::this_coro::executor;
    auto [message_tx, messages] = make_channel<ReadOutcome>(1);
    auto reader = spawn(executor, read_messages(std::move(args_.recv), std::move(message_tx)));
    Interval cursor(executor, timings().cursor_period);
    bool packets_open = true;
    bool reports_open = true;
    auto deadline = Clock::now() + timings().message_silence;

    for (;;) {
        auto event = co_await detail::race(0, args_.permissions.changed(), messages.recv(),
                                           sleep_until(deadline), cursor.tick(),
                                           receive_or_idle(audio_.packets, packets_open),
                                           receive_or_idle(audio_.reports, reports_open),
                                           secure_attention_.answer(), restart_.answer());
        switch (event.index()) {
            case 0: {
                if (!std::get<0>(event)) {
                    co_return std::unexpected(channel_closed());
                }
                auto ended = co_await on_permission_change();
                if (ended) {
                    co_return std::move(*ended);
                }
                break;
            }
            case 1: {
                auto read = std::get<1>(std::move(event));
                if (!read) {
                    co_return fail(std::move(read).error());
                }
                if (!*read) {
                    co_return fail(std::move(*read).error());
                }
                deadline = Clock::now() + timings().message_silence;
                auto message = std::move(**read);
                if (!message) {
                    break;  // undecodable, already logged by the reader
                }
                auto ended = co_await handle(*message);
                if (ended) {
                    co_return std::move(*ended);
                }
                auto polled = co_await poll_clipboard();
                if (!polled) {
                    co_return polled;
                }
                break;
            }
            case 2:
                co_return fail("зритель перестал отвечать");
            case 3: {
                auto sent = co_await on_cursor_tick();
                if (!sent) {
                    co_return sent;
                }
                break;
            }
            case 4: {
                auto packet = std::get<4>(std::move(event));
                if (!packet) {
                    packets_open = false;
                    break;
                }
                auto sent = co_await on_audio_packet(*packet);
                if (!sent) {
                    co_return sent;
                }
                break;
            }
            case 5: {
                auto report = std::get<5>(std::move(event));
                if (!report) {
                    reports_open = false;
                    break;
                }
                auto sent = co_await on_audio_report(*report);
                if (!sent) {
                    co_return sent;
                }
                break;
            }
            case 6: {
                auto answer = std::get<6>(std::move(event));
                if (!answer) {
                    break;
                }
                auto sent = co_await on_secure_attention_answer(*answer);
                if (!sent) {
                    co_return sent;
                }
                break;
            }
            case 7: {
                auto answer = std::get<7>(std::move(event));
                if (!answer) {
                    break;
                }
                auto sent = co_await on_restart_answer(*answer);
                if (!sent) {
                    co_return sent;
                }
                break;
            }
        }
    }
}

}  // namespace

ScaledCursor scale_cursor(const os::DisplayRect& rect, const CursorSample& cursor) {
    return scale_cursor_impl(rect, cursor);
}

asio::awaitable<Status> session_loop(SessionLoopArgs args) {
    SessionLoop loop(args);
    co_return co_await loop.run();
}

}  // namespace quorvane::host
