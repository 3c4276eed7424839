// The first half of a viewer's session: the control stream, the attempt delay, the version
// check, the password exchange, the limit of four viewers and the registration with the
// owner's registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/host/host_services.h"
#include "desktop/host/host_state.h"
#include "net/endpoint.h"
#include "net/supervision.h"

namespace quorvane::host {

// The protocol version this host speaks.
inline constexpr uint32_t kSessionProtocolVersion = 2;

// A viewer that logged in, was admitted and registered.
struct AdmittedViewer {
    quorvane::net::BiStream control;
    std::string label;
    AdmissionGuard admission;
    quorvane::net::RegisteredViewer registered;
    // Opened once the capture runs.
    quorvane::net::SendStream video;
};

// The registry's handle on a session's connection.
class SessionConnection final : public quorvane::net::ViewerConnection {
  public:
    explicit SessionConnection(quorvane::net::Connection connection)
        : connection_(std::move(connection)) {}
    void close(uint64_t code, std::string_view reason) override { connection_.close(code, reason); }

  private:
    quorvane::net::Connection connection_;
};

// What the gate calls when a connection must give its place to another: it is closed as one
// turned away.
std::function<void()> turn_away_when_given_up(const quorvane::net::Connection& connection,
                                              const std::shared_ptr<HostState>& state);

// What a connection holds at the gate: a place, or only a place to show its login frame in
// (see login_gate.h).
using GatePlace = std::variant<LoginGate::Pass, LoginGate::Proving>;

// The admitted viewer; nothing when the session ends here without an error (a wrong
// password, a viewer that closed before it began, one turned away); or the error that ends
// the session. A place is held until the password exchange has ended; a connection that has
// only a place to show its frame in gets a place if its viewer proves a known device, and is
// turned away otherwise.
asio::awaitable<Result<std::optional<AdmittedViewer>>> admit_viewer(
    const quorvane::net::Connection& connection, const std::shared_ptr<HostState>& state,
    const SessionTimings& timings, uint64_t session, GatePlace place);

// Finishes the send half and waits until the viewer has taken what was sent, at most
// `limit`; errors are dropped.
asio::awaitable<void> drain_control_stream(quorvane::net::SendStream& send,
                                           std::chrono::steady_clock::duration limit);

// The application close code of a session that failed.
inline constexpr uint64_t kSessionFailedCode = 2;
// How many characters of a failure reach the owner and the close reason.
inline constexpr size_t kFailureTextMaxChars = 250;

// "Не удалось запустить сеанс: {}" with the error's chain, cut to 250 characters.
std::string session_failure_text(const Error& error);

// The first `max_chars` characters of `text` (characters, not bytes).
std::string first_chars(std::string_view text, size_t max_chars);

// Unless either side has closed the connection already: the failure text becomes the
// owner's error text and the connection's close reason (code 2). Called while the session's
// streams are still open, so the viewer learns the reason before it sees them end.
asio::awaitable<void> close_failed_session(const quorvane::net::Connection& connection,
                                           HostState& state, const Error& error);

// The close reason of a connection turned away because too many have not logged in yet: no
// place was left for it, its place went to a connection of an address that held fewer, or it
// waited longer than a viewer waits while a later connection of its address tried.
inline constexpr std::string_view kTooManyLoginsText =
    "Слишком много одновременных входов. Повторите попытку позже.";

// "сеанс с {}: {}" with the peer's address, as a rate-limited warning: connections that have
// not logged in can cause it as often as they like.
void warn_failed_session(HostState& state, const quorvane::net::SocketAddress& peer,
                         std::string_view error_text);

// Whether `error` says that the connection was closed by the application on either side.
bool is_application_close(const Error& error);

}  // namespace quorvane::host
