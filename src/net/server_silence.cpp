/*
 * Keeps one record per silent server in a map under a lock; being in that map is what marks a
 * server as silent. A failed attempt makes or updates the record and decides whether a line is
 * due, while an answer removes it and hands back its count. Nothing is logged here: the caller
 * gets the line's contents.
 */
#include "net/server_silence.h"

#include <algorithm>

namespace quorvane::net {

ServerSilence::ServerSilence(const MonotonicClock& clock) : clock_(clock) {}

std::optional<ServerSilence::Line> ServerSilence::unanswered(const SocketAddress& server) {
    const MonotonicInstant now = clock_.now();
    auto state = state_.lock();
    if (auto found = state->silent.find(server); found != state->silent.end()) {
        Silence& silence = found->second;
        ++silence.unanswered;
        // Attempts within the period are still counted: tried once a minute from minute 0, a
        // server gets its next line at minute 20, with 21 unanswered.
        if (now - silence.told_at < kReminderPeriod) {
            return std::nullopt;
        }
        silence.told_at = now;
        return Line{false, silence.unanswered};
    }
    if (state->silent.size() >= kSilentServers) {
        // A list of servers from a peer may be long: the one silent longest is told again
        // should it stay silent.
        state->silent.erase(std::min_element(
            state->silent.begin(), state->silent.end(),
            [](const auto& a, const auto& b) { return a.second.since < b.second.since; }));
    }
    state->silent.emplace(server, Silence{1, ++state->changes, now});
    return Line{true, 1};
}

std::optional<uint64_t> ServerSilence::answered(const SocketAddress& server) {
    auto state = state_.lock();
    const auto found = state->silent.find(server);
    if (found == state->silent.end()) {
        return std::nullopt;
    }
    const uint64_t unanswered = found->second.unanswered;
    state->silent.erase(found);
    return unanswered;
}

const std::shared_ptr<ServerSilence>& process_server_silence() {
    static const auto silence = std::make_shared<ServerSilence>(system_monotonic_clock());
    return silence;
}

}  // namespace quorvane::net
