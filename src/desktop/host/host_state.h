// The one record every part of a hosting process shares: the admitted sessions with their
// peer labels, what the owner sees about hosting (HostDisplayStatus), the passwords, the
// failed-attempt counter and the capture settings. It enforces nothing by itself; the
// sessions apply the viewer limit, the password check and the attempt delay on these fields.
//
// Lock order: `sessions` before `input` before `status`. The repaint notifier may be called
// with `sessions` held, so it must not lock anything of the host state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/ip/udp.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "common/rate_limiter.h"
#include "common/repaint.h"
#include "common/runtime/timer_clock.h"
#include "desktop/host/login_gate.h"
#include "desktop/input/host_input.h"
#include "net/supervision.h"
#include "net/wol/wake_agent.h"

namespace quorvane::host {

// Admitted sessions per host at a time.
inline constexpr size_t kMaxViewers = 4;

// Warnings caused by connections that have not logged in: 20 at once, then one a second.
inline constexpr uint32_t kUnauthenticatedWarningBurst = 20;
inline constexpr std::chrono::seconds kUnauthenticatedWarningRefill{1};

// The label of a viewer reached through an ID server's relay.
inline constexpr std::string_view kRelayedPeerLabel = "зритель (через сервер)";

// Read once by the mode runner and copied into every capture thread.
struct CaptureSettings {
    // Video bitrate in bit/s; absent lets the capture side choose from the picture size.
    std::optional<uint32_t> bitrate;
    uint32_t fps = 60;

    bool operator==(const CaptureSettings&) const = default;
};

// Where the host stands with its ID server.
struct RegistrationState {
    // Nothing known yet.
    struct NotRegistered {
        bool operator==(const NotRegistered&) const = default;
    };
    // Registered; `via_tcp` when the server is reached through the TCP tunnel.
    struct Online {
        bool via_tcp = false;
        bool operator==(const Online&) const = default;
    };
    // Registration is not possible right now, with a text for the owner.
    struct Offline {
        std::string text;
        bool operator==(const Offline&) const = default;
    };

    std::variant<NotRegistered, Online, Offline> state;

    bool operator==(const RegistrationState&) const = default;
};

// The last wrong password: whose it was and when.
struct WrongPasswordAttempt {
    std::string label;
    MonotonicInstant at;

    bool operator==(const WrongPasswordAttempt&) const = default;
};

// What the owner sees about hosting.
struct HostDisplayStatus {
    // The device ID issued by an ID server.
    std::optional<uint64_t> id;
    // The peer labels of the streaming sessions in ascending session number, joined by ", ".
    std::optional<std::string> viewer_labels;
    // The last failed session as shown to the owner.
    std::optional<std::string> error;
    std::optional<WrongPasswordAttempt> wrong_password;
    RegistrationState registration;
    std::optional<asio::ip::udp::endpoint> listen_addr;
    // The number of streaming sessions (those with a peer label).
    size_t viewer_count = 0;

    bool operator==(const HostDisplayStatus&) const = default;
};

// Session number (the connection's stable identifier) → peer label once it streams.
using SessionMap = std::map<uint64_t, std::optional<std::string>>;

// What a creator may choose beyond the host's own values; the defaults serve a real host.
struct HostStateOptions {
    // How the host's input injector is built when the first session needs one.
    input::HostInputOptions input;
    // The clock of the host's timestamps and of the delays of password attempts.
    const TimerClock* clock = &system_timer_clock();
};

struct HostState {
    HostState(std::string one_time_password, RepaintNotifier repaint,
              std::shared_ptr<quorvane::net::Supervision> supervision, CaptureSettings capture,
              HostStateOptions options);

    Guarded<SessionMap> sessions;
    Guarded<HostDisplayStatus> status;
    Guarded<std::shared_ptr<quorvane::net::wol::WakeAgent>> wake_agent;
    const RepaintNotifier repaint;
    SharedGuarded<std::string> one_time_password;
    SharedGuarded<std::optional<std::string>> permanent_password;
    Guarded<input::HostInput> input;
    const std::shared_ptr<quorvane::net::Supervision> supervision;
    const CaptureSettings capture;
    // A system host serves this PC before logon (restart allowed, feature bit 0x010).
    std::atomic<bool> system_host_ready{false};
    const TimerClock& clock;
    // The connections that have not logged in yet, the wrong passwords since the last
    // successful login (decaying with time) and when each may try its password.
    LoginGate login_gate;
    // Warnings that connections which have not logged in can cause, as often as they like.
    RateLimiter unauthenticated_warnings;
};

// A new host state: no sessions, nothing in the status, no permanent password.
std::shared_ptr<HostState> create_host_state(
    std::string one_time_password, RepaintNotifier repaint,
    std::shared_ptr<quorvane::net::Supervision> supervision, CaptureSettings capture,
    HostStateOptions options = {});

// A copy of the status; the caller holds its lock while copying.
inline HostDisplayStatus clone_host_status(const HostDisplayStatus& status) {
    return status;
}

// "зритель (через сервер)" for a virtual peer address (IPv4 with first octet 240), otherwise
// the address in its usual text form ("1.2.3.4:5", "[::1]:5").
std::string peer_label(const asio::ip::udp::endpoint& remote);

// Rebuilds `viewer_labels` and `viewer_count` from the map; the caller holds both locks.
void refresh_viewer_names(HostDisplayStatus& status, const SessionMap& sessions);

// Records a wrong password (label and now) for the owner, replacing the previous one.
void note_wrong_password(HostState& state, std::string_view label);

// Forgets the session and registration texts; keeps the ID, the wrong password, the listening
// address and the viewer count.
void clear_host_status(HostState& state);

// Asks for a repaint without changing anything.
void repaint_host_state(HostState& state);

// Sets the owner's error text and asks for a repaint.
void set_host_error(HostState& state, std::string text);

// Ends a session's presence: removes its entry (an absent one is no error), releases the
// input the viewer holds, refreshes the labels and asks for a repaint.
void remove_session_entry(HostState& state, uint64_t session);

// A session's place among the admitted ones; releasing it runs remove_session_entry once.
class AdmissionGuard {
  public:
    AdmissionGuard() = default;
    AdmissionGuard(std::shared_ptr<HostState> state, uint64_t session)
        : state_(std::move(state)), session_(session) {}
    AdmissionGuard(AdmissionGuard&& other) noexcept = default;
    AdmissionGuard& operator=(AdmissionGuard&& other) noexcept;
    ~AdmissionGuard() { release(); }
    uint64_t session() const { return session_; }
    void release();

  private:
    std::shared_ptr<HostState> state_;
    uint64_t session_ = 0;
};

// Admits a session without a label unless 4 are admitted already ("Уже подключены 4 зрителя.
// Дождитесь свободного места."); the check and the insertion are one step under the lock.
Result<AdmissionGuard> admit_session(const std::shared_ptr<HostState>& state, uint64_t session);

// The session starts streaming: its entry gets the label, the labels are refreshed, the
// owner's error text is cleared, and a repaint is asked for.
void mark_session_streaming(HostState& state, uint64_t session, std::string label);

}  // namespace quorvane::host
