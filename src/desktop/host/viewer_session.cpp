#include "desktop/host/viewer_session.h"

#include <variant>

#include <asio/this_coro.hpp>

#include "common/log.h"
#include "common/runtime/blocking.h"
#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "desktop/clipboard/clipboard_channel.h"
#include "desktop/host/capture_handle.h"
#include "desktop/host/login.h"
#include "desktop/host/session_loop.h"
#include "desktop/host/video_stream.h"
#include "proto/frames.h"

namespace quorvane::host {
namespace {

using quorvane::proto::HostMessage;
constexpr std::string_view kTarget = "quorvane::host";

std::string close_reason_text(const Status& result, std::string_view otherwise) {
    return result ? std::string(otherwise) : result.error().full();
}

// Waits for the capture thread's start report, at most `limit`.
asio::awaitable<Result<capture::CaptureStarted>> wait_start_report(
    capture::StartReceiver& start, std::chrono::steady_clock::duration limit) {
    auto report = co_await with_timeout(start.recv(), limit);
    if (!report) {
        if (report.error().is(ErrorKind::Timeout)) {
            co_return fail("экран не стал доступен за 15 секунд");
        }
        co_return fail("захват не запустился");
    }
    co_return std::move(*report);
}

// Whether the session ended because the viewer left as it should: it finished its control
// stream between two messages, or closed the connection with code 0. The streams it lets go
// on the way (a stopped video stream, say) may end the session a moment before that close
// arrives, which is waited for up to `grace`.
asio::awaitable<bool> viewer_left(const quorvane::net::Connection& connection, const Error& error,
                                  std::chrono::steady_clock::duration grace) {
    if (error.is(quorvane::proto::kFinishedBetweenFrames)) {
        co_return true;
    }
    if (!error.is(ErrorKind::Closed) && !error.is(ErrorKind::EarlyEof)) {
        co_return false;
    }
    if (!connection.peer_closed_without_error()) {
        auto closed = co_await with_timeout(connection.closed(), grace);
        (void)closed;
    }
    co_return connection.peer_closed_without_error();
}

// Makes the host's injector. While
// the input service runs, its broker may still be starting (the service was just started, or
// restarts): the session tries it again for a while, so that its first input already goes
// through the broker to the greeter and the lock screen rather than into the display.
asio::awaitable<void> prepare_input(HostState& state, const HostServices& services) {
    const auto& timings = services.timings;
    const MonotonicInstant deadline = std::chrono::steady_clock::now() + timings.broker_wait;
    std::optional<bool> service_running;
    for (;;) {
        std::shared_future<bool> asked;
        {
            auto input = state.input.lock();
            if (!input->use_pipe()) {
                co_return;
            }
            asked = input->connect_input_pipe_now();
        }
        // Answered on the input's own thread, after what is queued there: waited for off the
        // loop.
        auto answer = [asked] { return asked.get(); };
        const auto connected = co_await spawn_blocking(std::move(answer));
        if (!connected || *connected) {
            co_return;
        }
        if (!service_running) {
            service_running = services.input_service_running && services.input_service_running();
        }
        if (!*service_running || std::chrono::steady_clock::now() >= deadline) {
            co_return;
        }
        auto slept = co_await sleep_for(timings.broker_retry);
        if (!slept) {
            co_return;
        }
    }
}

}  // namespace

uint32_t session_features(HostState& state) {
    uint32_t features = quorvane::proto::feature::kAlways;
    if (state.system_host_ready.load()) {
        features |= quorvane::proto::feature::kRestart;
    }
    if (*state.wake_agent.lock()) {
        features |= quorvane::proto::feature::kWakeAccess;
    }
    return features;
}

namespace {

// Everything after the registration; the viewer's streams live in the caller's frame.
asio::awaitable<Status> run_admitted_session(const quorvane::net::Connection& connection,
                                             const std::shared_ptr<HostState>& state,
                                             const std::shared_ptr<const HostServices>& services,
                                             uint64_t session, AdmittedViewer& viewer) {
    const auto& timings = services->timings;

    co_await prepare_input(*state, *services);

    // The capture thread and its start report.
    auto environment = services->capture_environment ? services->capture_environment()
                                                     : capture::CaptureEnvironment{};
    os::DisplayServer* displays = environment.displays;
    auto started = start_session_capture(*state, std::move(environment));
    if (!started) {
        co_return fail(std::move(started).error());
    }
    CaptureHandle capture = std::move(started->handle);
    auto report = co_await wait_start_report(started->start, timings.start_report);
    if (!report) {
        const std::string text =
            fmt::format("Не удалось подготовить экран: {}", report.error().full());
        set_host_error(*state, text);
        const HostMessage refusal = HostMessage::AuthFailed{text};
        auto sent = co_await quorvane::proto::write_host_message(viewer.control.send, refusal);
        (void)sent;
        co_await drain_control_stream(viewer.control.send, timings.capture_failure_drain);
        co_return fail(std::move(report).error());
    }

    // What the viewer will get.
    quorvane::proto::SessionInfo info;
    info.host_name = services->host_name.empty() ? std::string("компьютер") : services->host_name;
    info.width = report->width;
    info.height = report->height;
    info.encoder_name = report->encoder_name;
    info.features = session_features(*state);
    // The rich clipboard is served by the desktop's clipboard; a host without one offers none,
    // so that the viewer does not wait for a clipboard stream that never comes.
    os::SystemClipboard* desktop = services->clipboard ? services->clipboard() : nullptr;
    if (desktop == nullptr) {
        info.features &= ~quorvane::proto::feature::kRichClipboard;
    }
    const HostMessage announcement = HostMessage::SessionInfo{info};
    auto info_sent =
        co_await quorvane::proto::write_host_message(viewer.control.send, announcement);
    if (!info_sent) {
        co_return info_sent;
    }
    auto video_opened = co_await connection.open_uni();
    if (!video_opened) {
        co_return fail(std::move(video_opened).error());
    }
    viewer.video = std::move(*video_opened);
    log_info(kTarget, "{} подключился, {}x{}, {}", viewer.label, info.width, info.height,
             info.encoder_name);
    mark_session_streaming(*state, session, viewer.label);

    TaskHandle<void> clipboard_transport;
    if (desktop != nullptr) {
        // Awaited apart: g++ 12 destroys the temporaries of an expression with a co_await twice,
        // here the options' default.
        const auto executor = co_await asio::this_coro::executor;
        clipboard_transport = clipboard::spawn_clipboard_transport(
            executor, connection, clipboard::ClipboardSide::Host,
            clipboard::clipboard_service_for(*desktop));
    }

    SessionLoopArgs loop_args{connection,
                              viewer.control.send,
                              std::move(viewer.control.recv),
                              *capture.control,
                              state,
                              std::move(viewer.registered.updates),
                              services,
                              displays,
                              session};
    // The broker is asked for as the viewer's picture turns to the greeter or lock screen, and a
    // broker of another display is left as it turns back. Made apart: g++ 12 destroys the
    // temporaries of an expression with a co_await twice.
    std::function<void(bool)> sees_secure_screen = [state](bool secure) {
        state->input.lock()->set_input_screen(secure ? input::InputScreen::BrokerScreen
                                                     : input::InputScreen::OwnDisplay);
    };
    auto raced =
        co_await quorvane::select(session_loop(std::move(loop_args)),
                                  forward_frames(capture.frames, *capture.control, viewer.video,
                                                 std::move(sees_secure_screen)));
    Status result =
        raced.index() == 0 ? std::get<0>(std::move(raced)) : std::get<1>(std::move(raced));
    if (!result) {
        const bool left = co_await viewer_left(connection, result.error(), timings.viewer_leave);
        if (left) {
            result = Status{};
        }
    }

    clipboard_transport.abort();
    log_info(kTarget, "{} отключился: {}", viewer.label, close_reason_text(result, "штатно"));
    if (result) {
        connection.close(0, "bye");
    }
    const CaptureHandle::Joined joined = co_await capture.stop_and_join(timings.capture_stop);
    if (joined == CaptureHandle::Joined::TimedOut) {
        log_warn(kTarget, "поток захвата не остановился за 3 с");
    } else if (joined == CaptureHandle::Joined::NotWaited) {
        log_debug(kTarget, "поток захвата оставлен: хост останавливается");
    }
    viewer.registered.registration.release();
    viewer.admission.release();
    co_return result;
}

}  // namespace

asio::awaitable<Status> run_viewer_session(quorvane::net::Connection connection,
                                           std::shared_ptr<HostState> state,
                                           std::shared_ptr<const HostServices> services,
                                           uint64_t session, GatePlace place) {
    // A viewer may say goodbye at any step, however long the steps before took on this
    // machine: what failed because of that close is a normal end, not a failed session.
    const auto grace = services->timings.viewer_leave;
    auto admitted =
        co_await admit_viewer(connection, state, services->timings, session, std::move(place));
    if (!admitted) {
        if (co_await viewer_left(connection, admitted.error(), grace)) {
            co_return Status{};
        }
        co_return fail(std::move(admitted).error());
    }
    if (!*admitted) {
        co_return Status{};
    }
    AdmittedViewer viewer = std::move(**admitted);
    auto result = co_await run_admitted_session(connection, state, services, session, viewer);
    if (!result) {
        if (co_await viewer_left(connection, result.error(), grace)) {
            co_return Status{};
        }
        co_await close_failed_session(connection, *state, result.error());
    }
    co_return result;
}

}  // namespace quorvane::host
