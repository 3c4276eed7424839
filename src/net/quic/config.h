// Settings of QUIC connections: the transport settings of a kind of peer and
// the client and server configurations that carry them with the TLS side.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/quic/tls.h"

namespace quorvane_net::quic {

struct TransportConfig {
    // A connection without any packet from the peer for this long ends; an
    // unfinished handshake ends after it too.
    std::chrono::milliseconds idle_timeout{30'000};
    // A keep-alive packet after this much silence, when set.
    std::optional<std::chrono::milliseconds> keep_alive;
    // The round-trip estimate before the first measurement.
    std::chrono::microseconds initial_rtt{333'000};
    // Bytes the peer may send on one stream ahead of what our reader took.
    uint64_t stream_receive_window = 1'250'000;
    // Bytes the peer may send on all streams ahead of what our readers took.
    uint64_t receive_window = (uint64_t{1} << 62) - 1;
    // Bytes written by us and not yet acknowledged, on all streams, at most.
    uint64_t send_window = 10'000'000;
    uint64_t max_concurrent_bidi_streams = 100;
    uint64_t max_concurrent_uni_streams = 100;
    // Only tests set this: it makes a peer announce greasing of the fixed bit
    // like a foreign stack would, to show that the other side never honours it.
    bool announce_grease_quic_bit_for_tests = false;
};

struct ServerConfig {
    std::shared_ptr<const ServerCryptoConfig> crypto;
    std::shared_ptr<const TransportConfig> transport;
};

struct ClientConfig {
    std::shared_ptr<const ClientCryptoConfig> crypto;
    std::shared_ptr<const TransportConfig> transport;
};

}  // namespace quorvane_net::quic
