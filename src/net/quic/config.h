// Settings of QUIC connections: the transport settings of a kind of peer and
// the client and server configurations that carry them with the TLS side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/quic/tls.h"

namespace quorvane::net::quic {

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

// What a server takes on from peers it does not know yet.
struct ServerLimits {
    // Connections whose handshake is not complete, at once: in all (with those
    // complete that the application has not accepted yet), and from one source
    // address. An Initial over either bound is dropped.
    size_t handshakes = SIZE_MAX;
    size_t handshakes_per_address = SIZE_MAX;
    // From this many handshakes under way on, a new connection must first
    // prove its address by answering a Retry.
    size_t retry_from = SIZE_MAX;
    // The receive windows of a connection until the application trusts it
    // (Connection::open_receive_windows); then those of the transport
    // settings. Nothing: the transport's windows from the start.
    std::optional<uint64_t> untrusted_stream_window;
    std::optional<uint64_t> untrusted_receive_window;
};

// Closing connections whose state an endpoint keeps at most. A closing connection keeps its
// whole transport and TLS state to answer its peer with its close until its closing period
// ends (three probe time-outs); past this many, the one that closed first ends its period at
// once, so that however fast peers are closed (a crowd turned away at a busy host) the
// endpoint holds no more of them. Its peer has had the close already; should it send again,
// it hears nothing and times out.
inline constexpr size_t kMaxClosingConnections = 64;

struct ServerConfig {
    std::shared_ptr<const ServerCryptoConfig> crypto;
    std::shared_ptr<const TransportConfig> transport;
    ServerLimits limits{};
};

struct ClientConfig {
    std::shared_ptr<const ClientCryptoConfig> crypto;
    std::shared_ptr<const TransportConfig> transport;
};

}  // namespace quorvane::net::quic
