// An in-process network for the protocol layers: datagram transports bound to
// made-up addresses, joined by links with a delay, a rate and a loss, all on a
// hand-driven clock and a seeded random generator, so a run repeats exactly.
// Datagrams to an address nobody has bound are lost, as UDP to a closed port.
//
// Everything runs on the one thread that drives the simulation (run_simulated).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "net/datagram_transport.h"
#include "support/manual_clock.h"

namespace quorvane::net::test {

// One direction of a path between two addresses.
struct LinkProfile {
    // One-way propagation delay.
    std::chrono::microseconds delay{0};
    // The link's rate: a datagram of n bytes occupies it for n * 8 / rate
    // seconds; 0 means no limit.
    uint64_t bits_per_second = 0;
    // The probability (0 to 1) that a datagram is lost.
    double loss = 0.0;
};

class SimNetwork {
  public:
    // Links without a profile of their own get `defaults`.
    SimNetwork(asio::any_io_executor executor, quorvane::test::ManualClock& clock, uint64_t seed,
               LinkProfile defaults = {});
    ~SimNetwork();
    SimNetwork(const SimNetwork&) = delete;
    SimNetwork& operator=(const SimNetwork&) = delete;

    // The link from `from` to `to` (one direction).
    void set_link(const SocketAddress& from, const SocketAddress& to, LinkProfile profile);
    // Every link without a profile of its own.
    void set_default_link(LinkProfile profile);

    // A transport bound to `local`; port 0 takes a free port. Its handlers run
    // on `executor`.
    std::unique_ptr<DatagramTransport> bind(asio::any_io_executor executor, SocketAddress local);

    struct Counters {
        uint64_t sent = 0;
        uint64_t lost = 0;
        uint64_t delivered = 0;
    };
    Counters counters() const { return counters_; }

  private:
    class Port;
    friend class Port;
    struct Datagram {
        SocketAddress from;
        SocketAddress to;
        std::vector<uint8_t> bytes;
    };
    struct PairKey {
        SocketAddress from;
        SocketAddress to;
        bool operator<(const PairKey& other) const {
            return std::tie(from, to) < std::tie(other.from, other.to);
        }
    };

    void send(const SocketAddress& from, const SocketAddress& to, std::span<const uint8_t> bytes);
    void arm();
    void deliver_due();
    LinkProfile profile_of(const PairKey& key) const;

    // Ports may outlive the network (their endpoints end on the executor later).
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    asio::any_io_executor executor_;
    quorvane::test::ManualClock& clock_;
    std::mt19937_64 random_;
    LinkProfile defaults_;
    std::map<PairKey, LinkProfile> links_;
    // When each link is free to carry the next datagram.
    std::map<PairKey, quorvane::MonotonicInstant> busy_until_;
    std::multimap<std::pair<quorvane::MonotonicInstant, uint64_t>, Datagram> in_flight_;
    uint64_t serial_ = 0;
    std::unique_ptr<quorvane::ClockTimer> timer_;
    std::optional<quorvane::MonotonicInstant> armed_for_;
    std::unordered_map<SocketAddress, Port*, SocketAddressHash> ports_;
    uint16_t next_port_ = 40000;
    Counters counters_;
};

// Runs `task` on `io` from the calling thread. Whenever nothing is ready to
// run, the clock moves to the next instant a timer waits for; when no timer
// waits either, the run waits for real I/O. Fails the test
// (and returns nothing) when the task has not ended within `limit` of
// simulated time.
void run_simulated(asio::io_context& io, quorvane::test::ManualClock& clock,
                   asio::awaitable<void> task,
                   std::chrono::nanoseconds limit = std::chrono::minutes(30));

}  // namespace quorvane::net::test
