// The time limits and pauses of the conversation with ID servers, in one record that every
// rendezvous task takes, so tests can shorten them and stay seconds long.
#pragma once

#include <chrono>

#include "net/rendezvous/exchange_once.h"
#include "net/rendezvous_connection.h"

namespace quorvane::net::rendezvous {

using std::chrono::milliseconds;

struct RendezvousLimits {
    // Opening the connection of a registration proof.
    milliseconds proof_connect{10'000};
    // A whole registration proof, connection included, where its holder bounds it.
    milliseconds whole_proof{10'000};
    ServerConnectLimits connect;
    // Every one-shot question (wake support, routes, status).
    ExchangeLimits exchange;
    // WakeNeighbours while the server supports wake.
    milliseconds neighbours_period{15'000};
    // The check that the server still sees the host online.
    milliseconds status_period{15'000};
    // GetRelayServers in pool mode.
    milliseconds relay_servers_period{60'000};
    // Pauses between attempts double from the first one up to the cap of their task.
    milliseconds first_pause{1'000};
    milliseconds registration_pause_cap{15'000};
    milliseconds backup_pause_cap{30'000};
    milliseconds driver_pause_cap{30'000};
    // Hole punching toward an incoming viewer: rounds after the first datagram and their
    // spacing.
    int punch_rounds = 40;
    milliseconds punch_spacing{50};
};

// The pause after `pause`: twice as long, at most `cap`.
inline milliseconds next_pause(milliseconds pause, milliseconds cap) {
    return std::min(pause * 2, cap);
}

}  // namespace quorvane::net::rendezvous
