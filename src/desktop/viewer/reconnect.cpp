/*
 * Runs a viewer session as a loop of connection attempts around one window. Each round races the
 * attempt against the window's end or a stop signal, the run limit and the wait for the first
 * frame; the winner decides whether the session ends, asks for a new password or tries again as
 * RecoveryPlan says. Two channels and the control cell outlive single connections, so the
 * forwarding task keeps serving the window between attempts. After the loop the window is closed
 * first and its end report is awaited next, as that report can replace the result.
 */
#include "desktop/viewer/reconnect.h"

#include <fmt/core.h>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/runtime/select.h"
#include "common/runtime/stop_signal.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "common/white_space.h"
#include "desktop/viewer/connection.h"
#include "desktop/viewer/message_loops.h"
#include "desktop/viewer/recovery_plan.h"
#include "desktop/viewer/session_end.h"
#include "net/session_errors.h"
#include "os/x11/clipboard_x11.h"

namespace quorvane::viewer {
namespace {

constexpr std::string_view kTarget = "quorvane::viewer";
using Clock = std::chrono::steady_clock;

// Waits until cancelled.
asio::awaitable<void> forever() {
    // The timer is set to the last moment the clock can express, and the error code of a cancelled
    // wait is swallowed, so cancelling ends this without an exception from the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Without a deadline this never finishes by itself, which lets it stand in a select as a branch
// that cannot win.
asio::awaitable<void> until(std::optional<Clock::time_point> deadline) {
    if (!deadline) {
        co_await forever();
        co_return;
    }
    (void)co_await sleep_until(*deadline);
}

// Fires when the window has ended (its end marker, or its channel gone) or the process was
// asked to stop: either ends the session as the window's close button does.
asio::awaitable<void> window_closed(OneshotReceiver<bool>& closed, OneshotReceiver<int>& stopped) {
    (void)co_await select(closed.recv(), stopped.recv());
}

// At the first stop signal the running connection is closed at once, whatever its attempt is
// doing, and the session is told to end.
asio::awaitable<void> pass_stop_signal(std::shared_ptr<LiveConnection> live,
                                       OneshotSender<int> stopped) {
    const int number = co_await wait_for_stop_signal();
    // The connection is closed before the signal is passed on, because the signal makes the
    // session's race end and cancels the attempt that was using the connection.
    if (number != 0) {
        live->close();
        (void)stopped.send(number);
    }
}

// The attempt's time limit until its first frame; waits for ever once a frame came.
asio::awaitable<Status> first_frame_within(OneshotReceiver<bool>& first, Clock::duration limit) {
    auto frame = co_await with_timeout(first.recv(), limit);
    // Only a timeout fails the attempt. After that check the branch must not finish, or it would
    // win the race and end a running connection.
    if (!frame && frame.error().is(ErrorKind::Timeout)) {
        co_return fail("время восстановления соединения истекло");
    }
    co_await forever();
    co_return Status{};
}

asio::awaitable<Status> delayed_attempt(SessionContext& session, FirstFrame& first,
                                        Clock::duration delay) {
    // The wait runs inside the race, so closing the window cuts it short. It also uses up the
    // attempt's time: with a wait of 5 s and a limit of 60 s, 55 s are left to get the first
    // frame.
    if (delay > Clock::duration::zero()) {
        auto slept = co_await sleep_for(delay);
        if (!slept) {
            co_return slept;
        }
    }
    co_return co_await connect_and_run(session, first);
}

}  // namespace

std::string error_report_line(const Error& error) {
    // Line breaks inside the error are flattened so that the parent, which reads line by line,
    // gets exactly one record.
    return "error\t" + flatten_line_breaks(error.full()) + "\n";
}

asio::awaitable<Status> reconnect_session(SessionSetup setup) {
    auto executor = co_await asio::this_coro::executor;
    SessionContext session;
    session.server = std::move(setup.server);
    session.target = setup.target;
    session.password = std::move(setup.password);
    session.options = setup.options;
    session.report_once = setup.report;
    session.report_out = setup.report_out;
    session.timings = setup.timings;
    session.data_folder = std::move(setup.data_folder);
    session.clipboard = std::move(setup.clipboard);
    // The starting choice; forward_window_messages overwrites it whenever the user picks another
    // quality.
    session.control->value.quality = setup.options.quality;
    session.window.opener = std::move(setup.opener);

    // Plain pairs, no structured bindings: g++ 12 mishandles those in coroutines.
    auto window_channel = make_unbounded_channel<WindowItem>();
    // Window items go through the first channel to the forwarding task, and from there through
    // this one to the connection. The session keeps the receiving end, so it survives a lost
    // connection.
    auto connection_channel = make_unbounded_channel<quorvane::proto::ViewerMessage>();
    auto closed_signal = make_oneshot<bool>();
    OneshotReceiver<bool> closed_rx = std::move(closed_signal.second);
    // Without the stop signals the sender stays here, unused, for the session's life.
    auto stop_signal = make_oneshot<int>();
    OneshotReceiver<int> stop_rx = std::move(stop_signal.second);
    TaskHandle<void> stop_watch;
    if (setup.end_on_stop_signal) {
        stop_watch = spawn(executor, pass_stop_signal(session.live, std::move(stop_signal.first)));
    }
    session.window_sender = std::move(window_channel.first);
    session.connection_rx = std::move(connection_channel.second);
    TaskHandle<void> forwarding =
        spawn(executor, forward_window_messages(std::move(window_channel.second), session.control,
                                                std::move(connection_channel.first),
                                                std::move(closed_signal.first)));

    // Fixed once before the first attempt, so reconnecting and waiting at the password prompt both
    // count towards the run limit.
    std::optional<Clock::time_point> run_deadline;
    if (setup.options.duration_seconds) {
        run_deadline = Clock::now() + std::chrono::seconds(*setup.options.duration_seconds);
    }
    RecoveryPlan plan(setup.timings.recovery);
    Clock::duration delay{};
    // Applies to the first attempt only; later rounds take their limit from the recovery plan or
    // from the recovery time after a new password.
    Clock::duration attempt_limit = std::chrono::seconds(40);
    Status result;

    for (;;) {
        // Made anew for each round, so that a frame seen on an earlier connection does not count
        // for this attempt.
        FirstFrame first;
        auto first_signal = make_oneshot<bool>();
        first.signal = std::move(first_signal.first);
        OneshotReceiver<bool> first_rx = std::move(first_signal.second);
        auto raced = co_await select(window_closed(closed_rx, stop_rx), until(run_deadline),
                                     first_frame_within(first_rx, attempt_limit),
                                     delayed_attempt(session, first, delay));
        // Stays a success when the window, a stop signal or the run limit wins, which the check
        // below takes as the end of the session.
        Status outcome;
        if (raced.index() == 2) {
            outcome = std::get<2>(std::move(raced));
        } else if (raced.index() == 3) {
            outcome = std::get<3>(std::move(raced));
        }
        {
            // The flag is cleared and the queue emptied under one lock, so input meant for the
            // lost connection is not replayed to the next one. Quality and sound choices are not
            // lost with it, as the control cell already holds them.
            std::lock_guard lock(session.control->mutex);
            session.control->value.connected = false;
            while (true) {
                auto stale = session.connection_rx.try_recv();
                if (!stale || !*stale) {
                    break;
                }
            }
        }
        if (outcome) {
            break;  // closed, run limit, or a loop that ended normally
        }
        Error error = std::move(outcome).error();
        // Recovery needs an open window to report in, so a failure before there is one ends the
        // session at once, as a terminal error does.
        if (!session.window.ui || error.is(quorvane::net::kTerminal)) {
            result = fail(std::move(error));
            break;
        }
        if (error.is(quorvane::net::kPasswordRejected)) {
            session.window.ui->set_state(
                ViewerState{ViewerState::Status{"Ожидание нового пароля…"}}, false);
            // The prompt is raced too, so closing the window, a stop signal or the run limit ends
            // the session without error while the question is open.
            auto asked = co_await select(window_closed(closed_rx, stop_rx), until(run_deadline),
                                         session.window.ui->ask_password());
            if (asked.index() != 2) {
                break;
            }
            auto answer = std::get<2>(std::move(asked));
            if (!answer) {
                result =
                    fail(std::move(answer).error().context("Не удалось запросить новый пароль"));
                break;
            }
            if (!*answer) {
                break;
            }
            // Whitespace is stripped before the check, so an answer of spaces alone ends the
            // session like an empty one.
            std::string password = strip_whitespace(**answer);
            if (password.empty()) {
                break;
            }
            session.password = std::move(password);
            // The time spent at the prompt must not eat into the recovery window, so the loss is
            // forgotten and the next attempt starts without a wait.
            plan.restart();
            delay = {};
            attempt_limit = setup.timings.recovery;
            session.window.ui->set_state(
                ViewerState{ViewerState::Status{"Проверка нового пароля…"}}, false);
            continue;
        }
        // With a window of 120 s, a loss after video gives attempt 1 with no wait and a limit of
        // 120 s. If that attempt fails 10 s later without video, attempt 2 waits 1 s and has 110
        // s.
        auto next = plan.after_loss(first.received, Clock::now());
        if (!next) {
            result = fail(std::move(error).context("Не удалось восстановить сеанс за 2 минуты"));
            break;
        }
        delay = next->delay;
        attempt_limit = next->time_limit;
        const LossLine line = loss_line(error, next->attempt);
        log_at(line.level, kTarget, "{}", line.text);
        session.window.ui->set_state(ViewerState{ViewerState::Status{fmt::format(
                                         "Переподключение… попытка {}", next->attempt)}},
                                     false);
    }

    // Must come before the wait for the end report, which the window thread sends only when its
    // loop has ended. An error text is passed along only if the session failed.
    if (session.window.ui) {
        session.window.ui->close(result ? std::nullopt
                                        : std::optional<std::string>(result.error().full()));
    }
    if (session.window.end_report) {
        auto report = co_await session.window.end_report->recv();
        // A missing report means that the window thread died. This, or an error inside the report,
        // replaces whatever result the loop had reached.
        if (!report) {
            result = fail(kViewerWindowCrashed);
        } else if (!*report) {
            result = fail(std::move(*report).error());
        }
    }
    forwarding.abort();
    co_return result;
}

Status run_viewer_process(Runtime& runtime, const ConnectTarget& target, std::string password,
                          std::string server, const ViewOptions& options, bool report) {
    SessionSetup setup;
    setup.target = target;
    setup.password = std::move(password);
    setup.server = std::move(server);
    setup.options = options;
    setup.report = report;
    setup.end_on_stop_signal = true;
    setup.opener = [](ViewerWindowParams params, WindowSender sender) {
        return open_viewer_window(std::move(params), std::move(sender));
    };
    setup.clipboard = [] { return &os::system_clipboard(); };
    Status result = runtime.block_on(reconnect_session(std::move(setup)));
    // The session has ended by now, so this line comes after anything it wrote itself. It is
    // flushed at once because output to a pipe is normally buffered.
    if (!result && report) {
        const std::string line = error_report_line(result.error());
        (void)std::fwrite(line.data(), 1, line.size(), stdout);
        (void)std::fflush(stdout);
    }
    return result;
}

}  // namespace quorvane::viewer
