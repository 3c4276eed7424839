/*
 * Keeps the session map and what the owner sees in step. A session enters through admit_session
 * without a label, gets one in mark_session_streaming and leaves when its AdmissionGuard is
 * released. The last two steps rebuild the displayed labels and count from the map with `sessions`
 * held, so no other session comes or goes in between. The status lock is dropped before the
 * repaint notifier runs.
 */
#include "desktop/host/host_state.h"

#include <sstream>

#include <fmt/core.h>

namespace quorvane::host {
namespace {

// The first octet of the addresses that stand for relayed peers.
constexpr uint8_t kVirtualPeerOctet = 240;

void call_repaint(const HostState& state) {
    if (state.repaint) {
        state.repaint();
    }
}

}  // namespace

HostState::HostState(std::string one_time_password, RepaintNotifier repaint_notifier,
                     std::shared_ptr<quorvane::net::Supervision> shared_supervision,
                     CaptureSettings capture_settings, HostStateOptions options)
    : repaint(std::move(repaint_notifier)),
      one_time_password(std::move(one_time_password)),
      input(std::move(options.input)),
      supervision(std::move(shared_supervision)),
      capture(capture_settings),
      clock(*options.clock),
      login_gate(*options.clock),
      unauthenticated_warnings(kUnauthenticatedWarningBurst, kUnauthenticatedWarningRefill,
                               *options.clock) {}

std::shared_ptr<HostState> create_host_state(
    std::string one_time_password, RepaintNotifier repaint,
    std::shared_ptr<quorvane::net::Supervision> supervision, CaptureSettings capture,
    HostStateOptions options) {
    return std::make_shared<HostState>(std::move(one_time_password), std::move(repaint),
                                       std::move(supervision), capture, std::move(options));
}

std::string peer_label(const asio::ip::udp::endpoint& remote) {
    const auto address = remote.address();
    if (address.is_v4() && address.to_v4().to_bytes()[0] == kVirtualPeerOctet) {
        return std::string(kRelayedPeerLabel);
    }
    std::ostringstream text;
    text << remote;
    return text.str();
}

void refresh_viewer_names(HostDisplayStatus& status, const SessionMap& sessions) {
    std::string labels;
    size_t count = 0;
    for (const auto& [session, label] : sessions) {
        if (!label) {
            continue;
        }
        if (count > 0) {
            labels += ", ";
        }
        labels += *label;
        ++count;
    }
    status.viewer_count = count;
    status.viewer_labels = count > 0 ? std::optional(std::move(labels)) : std::nullopt;
}

void note_wrong_password(HostState& state, std::string_view label) {
    {
        auto status = state.status.lock();
        status->wrong_password = WrongPasswordAttempt{std::string(label), state.clock.now()};
    }
    call_repaint(state);
}

void clear_host_status(HostState& state) {
    {
        auto status = state.status.lock();
        status->error.reset();
        status->viewer_labels.reset();
        status->registration = RegistrationState{};
    }
    call_repaint(state);
}

// Taking the status lock and dropping it at once waits for a change in progress, so the notifier
// runs after it.
void repaint_host_state(HostState& state) {
    { auto status = state.status.lock(); }
    call_repaint(state);
}

void set_host_error(HostState& state, std::string text) {
    {
        auto status = state.status.lock();
        status->error = std::move(text);
    }
    call_repaint(state);
}

void remove_session_entry(HostState& state, uint64_t session) {
    auto sessions = state.sessions.lock();
    sessions->erase(session);
    {
        auto input = state.input.lock();
        // The entry is already erased, so the flag is true when the last session leaves: of 3 and
        // 7, removing 3 passes false and removing 7 then passes true.
        input->release_viewer_input(session, sessions->empty());
    }
    {
        auto status = state.status.lock();
        refresh_viewer_names(*status, *sessions);
    }
    call_repaint(state);
}

AdmissionGuard& AdmissionGuard::operator=(AdmissionGuard&& other) noexcept {
    if (this != &other) {
        // Ends the session held so far; a defaulted assignment would forget it and leave its entry
        // in the map, taking up a place.
        release();
        state_ = std::move(other.state_);
        session_ = other.session_;
    }
    return *this;
}

void AdmissionGuard::release() {
    // Emptying `state_` first makes a second release do nothing, and the local pointer keeps the
    // host state alive during the removal.
    if (auto state = std::move(state_)) {
        remove_session_entry(*state, session_);
    }
}

Result<AdmissionGuard> admit_session(const std::shared_ptr<HostState>& state, uint64_t session) {
    auto sessions = state->sessions.lock();
    if (sessions->size() >= kMaxViewers) {
        return failf("Уже подключены {} зрителя. Дождитесь свободного места.", kMaxViewers);
    }
    sessions->emplace(session, std::nullopt);
    // The temporary guard is empty once moved into the result, so its destructor does not remove
    // the entry just made.
    return AdmissionGuard(state, session);
}

void mark_session_streaming(HostState& state, uint64_t session, std::string label) {
    auto sessions = state.sessions.lock();
    // A session already removed is not put back; the labels are still rebuilt and the error
    // cleared.
    if (const auto entry = sessions->find(session); entry != sessions->end()) {
        entry->second = std::move(label);
    }
    {
        auto status = state.status.lock();
        refresh_viewer_names(*status, *sessions);
        status->error.reset();
    }
    call_repaint(state);
}

}  // namespace quorvane::host
