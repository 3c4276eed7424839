#include "desktop/host/login.h"

#include <variant>

#include "common/log.h"
#include "common/rate_limiter.h"
#include "common/runtime/select.h"
#include "common/runtime/timeout.h"
#include "common/runtime/timer_clock.h"
#include "common/utf8.h"
#include "desktop/host/connection_exporter.h"
#include "net/auth.h"
#include "net/close_kinds.h"
#include "proto/debug_text.h"
#include "proto/frames.h"
#include "proto/socket_addr.h"

namespace quorvane::host {
namespace {

using quorvane::net::BiStream;
using quorvane::net::Connection;
using quorvane::proto::HostMessage;
using quorvane::proto::ViewerMessage;

constexpr std::string_view kTarget = "quorvane::host";

struct Refused {
    // The handshake's error; none for a wrong password.
    std::optional<Error> error;
    bool wrong_password = false;
};
using LoginOutcome = std::variant<quorvane::net::ViewerAdmitted, Refused>;

// The protocol version a viewer's first message greets with; none when it is no greeting.
struct GreetingVersion {
    std::optional<uint32_t> on(const ViewerMessage::Hello2& hello) const { return hello.version; }
    // Of the earlier protocol: its version is only named in the refusal.
    std::optional<uint32_t> on(const ViewerMessage::Hello& old) const { return old.version; }
    // Every other kind is out of place as a first message.
    template <class Other>
    std::optional<uint32_t> on(const Other&) const {
        return std::nullopt;
    }
};

// The viewer's first message, which carries its half of each password exchange: a viewer has
// begun a guess only once all of it has come.
asio::awaitable<Result<std::variant<ViewerMessage::Hello2, Refused>>> read_greeting(
    BiStream& control) {
    using Greeting = std::variant<ViewerMessage::Hello2, Refused>;
    auto frame_read = co_await quorvane::proto::read_frame(control.recv);
    if (!frame_read) {
        co_return Greeting{Refused{std::move(frame_read).error()}};
    }
    auto decoded = quorvane::proto::decode_viewer_message(*frame_read);
    if (!decoded) {
        co_return Greeting{Refused{std::move(decoded).error()}};
    }
    const auto greeted = quorvane::proto::dispatch(*decoded, GreetingVersion{});
    if (!greeted) {
        co_return Greeting{Refused{Error(fmt::format("неожиданное первое сообщение: {}",
                                                     quorvane::proto::peer_debug_text(*decoded)))}};
    }
    const uint32_t viewer_version = *greeted;
    const auto* hello = decoded->get<ViewerMessage::Hello2>();
    if (hello == nullptr || hello->version != kSessionProtocolVersion) {
        const std::string reason =
            fmt::format("несовместимая версия Quorvane: у вас {}, здесь {} — обновите программу",
                        viewer_version, kSessionProtocolVersion);
        const HostMessage refusal = HostMessage::AuthFailed{reason};
        auto sent = co_await quorvane::proto::write_host_message(control.send, refusal);
        if (!sent) {
            co_return Greeting{Refused{std::move(sent).error()}};
        }
        co_return Greeting{Refused{Error(reason)}};
    }
    co_return Greeting{*hello};
}

// The guess of a viewer's login frame compared with the host's passwords, answered either way.
asio::awaitable<Result<LoginOutcome>> compare_passwords(
    const Connection& connection, BiStream& control, const quorvane::net::HostLoginFrame& frame) {
    const ConnectionExporter exporter(connection);
    auto compared = co_await quorvane::net::host_compare_passwords(exporter, control.send, frame);
    if (!compared) {
        co_return Refused{std::move(compared).error()};
    }
    if (std::holds_alternative<quorvane::net::WrongPassword>(*compared)) {
        co_return Refused{std::nullopt, true};
    }
    co_return std::get<quorvane::net::ViewerAdmitted>(std::move(*compared));
}

// The device that logged in here before which the viewer's frame proves, if any. A proof is
// checked whenever it names such a device, whatever its address sent before: a neighbour that
// knows the device's public key must not be able to spend the owner's check. A proof for any
// other key costs the host no check; one check per frame costs less than the frame itself.
std::optional<std::string> known_device_proved(const Connection& connection,
                                               const quorvane::net::HostLoginFrame& frame,
                                               const LoginGate& gate) {
    const auto named = quorvane::net::named_device(frame);
    if (!named || !gate.knows_device(*named)) {
        return std::nullopt;
    }
    return quorvane::net::proved_device(ConnectionExporter(connection), frame);
}

// A connection that waited longer than a viewer waits for its attempt, while a later one of
// its address tried; or one whose place went to another address's connection meanwhile.
void turn_away(const Connection& connection, HostState& state) {
    if (connection.is_closed()) {
        return;
    }
    connection.close(kSessionFailedCode, kTooManyLoginsText);
    warn_failed_session(state, connection.remote_address(), kTooManyLoginsText);
}

}  // namespace

std::function<void()> turn_away_when_given_up(const Connection& connection,
                                              const std::shared_ptr<HostState>& state) {
    return [connection, weak = std::weak_ptr<HostState>(state)] {
        connection.close(kSessionFailedCode, kTooManyLoginsText);
        if (auto held = weak.lock()) {
            warn_failed_session(*held, connection.remote_address(), kTooManyLoginsText);
        }
    };
}

namespace {

// Waits until the gate lets this connection's guess be compared (see login_gate.h): true then;
// false when it was turned away, or its viewer left; the connection's error when it failed.
// The wait ends with the connection, which gives back its place.
asio::awaitable<Result<bool>> wait_for_turn(const Connection& connection, HostState& state,
                                            LoginGate::Pass& pass,
                                            std::chrono::nanoseconds longest_wait) {
    for (;;) {
        const LoginGate::Decision decision = pass.next(longest_wait);
        if (decision.kind == LoginGate::Decision::Kind::Try) {
            co_return true;
        }
        if (decision.kind == LoginGate::Decision::Kind::TurnedAway) {
            turn_away(connection, state);
            co_return false;
        }
        auto waited = co_await quorvane::select(connection.closed(), pass.changes().changed(),
                                                sleep_until(state.clock, decision.until));
        if (waited.index() == 0) {
            Error ended = std::get<0>(std::move(waited));
            if (is_application_close(ended)) {
                co_return false;
            }
            co_return fail(std::move(ended));
        }
        if (waited.index() == 1) {
            QV_CO_TRY(std::get<1>(std::move(waited)));
        } else {
            QV_CO_TRY(std::get<2>(std::move(waited)));
        }
    }
}

}  // namespace

std::string first_chars(std::string_view text, size_t max_chars) {
    size_t offset = 0;
    for (size_t count = 0; count < max_chars && offset < text.size(); ++count) {
        size_t length = 1;
        (void)decode_utf8_char(text.substr(offset), length);
        offset += length;
    }
    return std::string(text.substr(0, offset));
}

std::string session_failure_text(const Error& error) {
    return first_chars(fmt::format("Не удалось запустить сеанс: {}", error.full()),
                       kFailureTextMaxChars);
}

asio::awaitable<void> close_failed_session(const Connection& connection, HostState& state,
                                           const Error& error) {
    // Closed already (by the peer, or by the owner's disconnect): nothing to tell.
    if (connection.is_closed()) {
        co_return;
    }
    const std::string text = session_failure_text(error);
    set_host_error(state, text);
    connection.close(kSessionFailedCode, text);
}

void warn_failed_session(HostState& state, const quorvane::net::SocketAddress& peer,
                         std::string_view error_text) {
    log_limited(state.unauthenticated_warnings, LogLevel::Warn, kTarget, "сеанс с {}: {}",
                quorvane::proto::socket_addr_text(peer), error_text);
}

bool is_application_close(const Error& error) {
    using quorvane::net::CloseKind;
    const CloseKind kind = quorvane::net::close_kind(error);
    return kind == CloseKind::ClosedHere || kind == CloseKind::PeerEnded ||
           kind == CloseKind::PeerClosedWithError;
}

asio::awaitable<void> drain_control_stream(quorvane::net::SendStream& send,
                                           std::chrono::steady_clock::duration limit) {
    auto finished = co_await with_timeout(send.finish(), limit);
    (void)finished;
}

asio::awaitable<Result<std::optional<AdmittedViewer>>> admit_viewer(
    const Connection& connection, const std::shared_ptr<HostState>& state,
    const SessionTimings& timings, uint64_t session, GatePlace place) {
    using Admitted = std::optional<AdmittedViewer>;
    // 1. Who the viewer is, for every line about it.
    std::string label = peer_label(connection.remote_address());
    // A connection without a place shows its login frame within a short while of its own.
    const bool proving = std::holds_alternative<LoginGate::Proving>(place);
    const auto proving_until = std::chrono::steady_clock::now() + kProvingFor;
    const auto within = [&](std::chrono::steady_clock::duration limit) {
        if (!proving) {
            return limit;
        }
        const auto left = proving_until - std::chrono::steady_clock::now();
        return std::max(std::chrono::steady_clock::duration::zero(), std::min(limit, left));
    };

    // 2. The viewer opens its control stream.
    auto opened =
        co_await quorvane::select(connection.accept_bi(), sleep_for(within(timings.stream_wait)));
    if (opened.index() == 1) {
        if (proving) {
            // It had no place: turned away, as it would have been at once.
            turn_away(connection, *state);
            co_return Admitted{};
        }
        co_return fail("зритель не начал вход");
    }
    auto accepted = std::get<0>(std::move(opened));
    if (!accepted) {
        if (is_application_close(accepted.error())) {
            co_return Admitted{};
        }
        co_return fail(std::move(accepted).error());
    }
    BiStream control = std::move(*accepted);

    // 3. The viewer's first message, within the login deadline, so a silent viewer gives its
    // place back.
    const auto source = connection.remote_address().address();
    auto greeting = co_await with_timeout(read_greeting(control), within(timings.login_deadline));
    LoginOutcome outcome = Refused{};
    // The device the viewer proved ahead of its turn, if any.
    std::optional<std::string> device;
    if (!greeting) {
        outcome = Refused{std::move(greeting).error()};
    } else if (auto* refused = std::get_if<Refused>(&*greeting)) {
        outcome = std::move(*refused);
    } else {
        // 4. The passwords as they are now; later changes do not reach this connection.
        quorvane::net::HostPasswords passwords;
        passwords.one_time = *state->one_time_password.read();
        passwords.permanent = *state->permanent_password.read();

        // 5. The host's half of each exchange and the viewer's login frame, within a deadline
        // of their own. Only a viewer that has sent its guess waits for an attempt: one that
        // dawdles over its first message or its login frame holds a place, but never a turn
        // of those who came to log in.
        auto frame = co_await with_timeout(
            quorvane::net::host_read_login_frame(
                control.send, control.recv, std::get<ViewerMessage::Hello2>(*greeting), passwords),
            within(timings.login_deadline));
        if (!frame) {
            outcome = Refused{std::move(frame).error()};
        } else {
            // 6. The attempt delay: the gate says when this guess may be compared. A device
            // that logged in here before waits on its own schedule, not its address's.
            device = known_device_proved(connection, *frame, state->login_gate);
            if (proving) {
                // Only a device that logged in here before gets a place here.
                auto known = device ? state->login_gate.enter_known(
                                          std::get<LoginGate::Proving>(place), *device,
                                          turn_away_when_given_up(connection, state))
                                    : std::nullopt;
                if (!known) {
                    turn_away(connection, *state);
                    co_return Admitted{};
                }
                place = std::move(*known);
            }
            LoginGate::Pass& pass = std::get<LoginGate::Pass>(place);
            if (device) {
                pass.prove_device(*device);
            }
            auto turn = co_await wait_for_turn(connection, *state, pass,
                                               longest_attempt_wait(timings.viewer_login_deadline));
            if (!turn) {
                co_return fail(std::move(turn).error());
            }
            if (!*turn) {
                co_return Admitted{};
            }

            // 7. The comparison and its answer, within a deadline of its own.
            auto login = co_await with_timeout(compare_passwords(connection, control, *frame),
                                               timings.login_deadline);
            outcome = login ? std::move(*login) : LoginOutcome(Refused{login.error()});
        }
    }
    if (auto* refused = std::get_if<Refused>(&outcome)) {
        if (std::holds_alternative<LoginGate::Proving>(place)) {
            // It showed no frame in time, or a faulty one, without a place: turned away.
            turn_away(connection, *state);
            co_return Admitted{};
        }
        if (refused->wrong_password) {
            // Counted only once the viewer has been told; the attempt counted as a failure
            // to come until now, so its place is given back only after.
            state->login_gate.note_failure(source, device);
            log_limited(state->unauthenticated_warnings, LogLevel::Warn, kTarget,
                        "{}: неверный пароль", label);
            note_wrong_password(*state, label);
        }
        std::visit([](auto& held) { held.release(); }, place);
        co_await drain_control_stream(control.send, timings.refusal_drain);
        if (refused->error) {
            co_return fail(std::move(*refused->error));
        }
        co_return Admitted{};
    }
    auto admitted = std::get<quorvane::net::ViewerAdmitted>(std::move(outcome));

    // 8. A right password resets the delay, and the viewer may now send at full speed.
    connection.open_receive_windows();
    state->login_gate.note_success(source, admitted.device);
    std::visit([](auto& held) { held.release(); }, place);
    log_info(kTarget, "{}: вход по {} паролю", label,
             admitted.password == quorvane::net::AdmittingPassword::OneTime ? "одноразовому"
                                                                            : "постоянному");

    // 9. At most four viewers; the viewer already has `Confirm`, so nothing more is sent.
    auto admission = admit_session(state, session);
    if (!admission) {
        co_await close_failed_session(connection, *state, admission.error());
        co_return fail(std::move(admission).error());
    }

    // 10. The owner's registry may refuse the device.
    auto registered = quorvane::net::register_viewer(
        state->supervision, admitted.device,
        admitted.name ? std::optional<std::string_view>(*admitted.name) : std::nullopt,
        std::make_shared<SessionConnection>(connection));
    if (!registered) {
        const HostMessage refusal = HostMessage::AuthFailed{registered.error().message()};
        auto sent = co_await quorvane::proto::write_host_message(control.send, refusal);
        co_await drain_control_stream(control.send, timings.refusal_drain);
        admission->release();
        if (!sent) {
            co_return fail(std::move(sent).error());
        }
        co_return fail(std::move(registered).error());
    }
    co_return AdmittedViewer{std::move(control), std::move(label), std::move(*admission),
                             std::move(*registered)};
}

}  // namespace quorvane::host
