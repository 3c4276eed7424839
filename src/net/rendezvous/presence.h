// Presence of the saved computers and health of the ID servers, as the main window shows
// them: one monitor task runs a round every 15 s and whenever the list of computers or the
// server changes. A round asks the pool's servers a short question each (their answers and
// round trips go into the process-wide server health table), looks the computers given by
// device ID up through the servers, and dials those given by address directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "common/repaint.h"
#include "common/runtime/watch.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "net/rendezvous/exchange_once.h"
#include "net/socket_address.h"
#include "proto/rv_messages.h"

namespace quorvane::net::rendezvous {

// The presence of one saved computer.
struct PresenceState {
    // Not yet checked: the main window has just offered the computer to the monitor.
    enum : uint8_t { kNotChecked = 0, kOnline = 1, kOffline = 2, kNoData = 3 };
    uint8_t state = kNoData;
    // The value came from the ID servers (shown with "≈"), not from a direct probe.
    bool approximate = false;
    // Whole milliseconds, rounded up; meaningful only online.
    uint64_t rtt_ms = 0;
    bool operator==(const PresenceState&) const = default;
};

// Keyed by the target text exactly as the main window published it. The monitor is its only
// writer and never removes an entry; the main window reads it under the same lock.
using PresenceMap = std::shared_ptr<Guarded<std::unordered_map<std::string, PresenceState>>>;

// What the main window publishes to the monitor.
struct PresenceTargets {
    // The ID server to ask; empty when none.
    std::string server;
    // One per saved computer: a device ID or an address.
    std::vector<std::string> targets;
    bool operator==(const PresenceTargets&) const = default;
};

using PresenceResults = std::vector<std::pair<std::string, PresenceState>>;

// The port a bare IP address is probed at.
inline constexpr uint16_t kPresenceProbePort = 26660;
// Per round: IDs asked of the servers, and addresses probed directly.
inline constexpr size_t kPresenceIdsPerRound = 64;
inline constexpr size_t kPresenceProbesPerRound = 64;
// The close reason of a direct probe's connection.
inline constexpr std::string_view kPresenceProbeReason = "presence probe";

// What the monitor reaches the network with, and its waits. Production uses the defaults;
// tests script the servers and shorten the waits.
struct PresenceServices {
    using Resolve =
        std::function<asio::awaitable<Result<quorvane::net::SocketAddress>>(std::string)>;
    using BindEndpoint =
        std::function<Result<quorvane::net::SocketEndpoint>(asio::any_io_executor, bool ipv6)>;
    using Pool = std::function<std::vector<quorvane::net::SocketAddress>(
        const quorvane::net::SocketAddress&)>;
    using Exchange =
        std::function<asio::awaitable<Result<quorvane::net::rendezvous::ExchangeAnswer>>(
            const quorvane::net::SocketEndpoint&, quorvane::net::SocketAddress,
            quorvane::proto::RvClientMessage)>;
    using ProbeHostRoutes =
        std::function<asio::awaitable<Result<std::vector<quorvane::proto::HostStatus>>>(
            std::string server, std::vector<uint64_t> ids)>;
    using Connect = std::function<asio::awaitable<Result<quorvane::net::PeerConnection>>(
        quorvane::net::SocketAddress)>;

    Resolve resolve;
    BindEndpoint bind;
    Pool pool;
    Exchange exchange;
    ProbeHostRoutes probe_host_routes;
    Connect connect;
    const MonotonicClock* clock = &system_monotonic_clock();
    std::chrono::steady_clock::duration round_period = std::chrono::seconds(15);
    // Covers a whole direct probe.
    std::chrono::steady_clock::duration probe_deadline = std::chrono::seconds(4);
};

// The production services: the server resolution, the built-in pool, the one-shot exchange,
// route measurement and the peer dialler.
const PresenceServices& default_presence_services();

// Online with a round trip in microseconds, shown in whole milliseconds rounded up.
PresenceState online_presence(uint64_t rtt_us, bool approximate);

// Asks the pool behind `server` one status question each, at once, and records each
// server's answer (its round trip when it answered with a status) in the health table.
// Fails when the server cannot be resolved or no endpoint can be opened.
asio::awaitable<Status> probe_server_health(
    std::string server, PresenceServices services = default_presence_services());

// The state of every ID text, in order, from the servers' statuses of `ids`.
asio::awaitable<PresenceResults> query_presence_by_id(
    std::vector<uint64_t> ids, std::string server, std::vector<std::string> id_texts,
    PresenceServices services = default_presence_services());

// The state of one computer given by address, dialled directly.
asio::awaitable<PresenceResults> query_presence_probe(
    std::string target, PresenceServices services = default_presence_services());

// The presence round of `targets`: ID lookups and direct probes at once, merged by target.
asio::awaitable<std::unordered_map<std::string, PresenceState>> run_presence_round(
    PresenceTargets targets, PresenceServices services);

// The monitor: runs until the sending side of `targets` is gone.
asio::awaitable<void> run_presence_monitor(WatchReceiver<PresenceTargets> targets,
                                           PresenceMap presence, RepaintNotifier repaint,
                                           PresenceServices services = default_presence_services());

}  // namespace quorvane::net::rendezvous
