#include "net/endpoint_notes.h"

#include <algorithm>

namespace quorvane::net {

EndpointNotes::EndpointNotes(const MonotonicClock& clock)
    : incoming_lines_(kIncomingLineBurst, kIncomingLineRefill, clock) {}

bool EndpointNotes::udp_unanswered(const SocketAddress& server) {
    auto state = state_.lock();
    if (auto found = state->silent.find(server); found != state->silent.end()) {
        ++found->second.unanswered;
        return false;
    }
    if (state->silent.size() >= kSilentServers) {
        // A list of servers from a peer may be long: the one silent longest is told again
        // should it stay silent.
        state->silent.erase(std::min_element(
            state->silent.begin(), state->silent.end(),
            [](const auto& a, const auto& b) { return a.second.since < b.second.since; }));
    }
    state->silent.emplace(server, Silence{1, ++state->changes});
    return true;
}

std::optional<uint64_t> EndpointNotes::udp_answered(const SocketAddress& server) {
    auto state = state_.lock();
    const auto found = state->silent.find(server);
    if (found == state->silent.end()) {
        return std::nullopt;
    }
    const uint64_t unanswered = found->second.unanswered;
    state->silent.erase(found);
    return unanswered;
}

}  // namespace quorvane::net
