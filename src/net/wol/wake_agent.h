// The wake agent of a hosting PC: its current networks, the neighbours it has heard on them,
// the wake requests it served as a helper, and the rules by which it accepts beacons and
// serves an ID server's wake command.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "net/device_key.h"
#include "net/socket_address.h"
#include "net/wol/grant.h"
#include "net/wol/local_network.h"
#include "net/wol/neighbour_file.h"
#include "proto/wake_records.h"

namespace quorvane::net::wol {

inline constexpr std::string_view kAgentLogTarget = "quorvane_net::wol::auto::agent";
inline constexpr size_t kMaxLocalNetworks = 16;
// How old the last network refresh may be before no network counts any more.
inline constexpr std::chrono::seconds kNetworksFreshFor{35};
// How far a received beacon's time may lie from now.
inline constexpr uint64_t kBeaconAgeLimitSeconds = 90;

struct NetworkState {
    MonotonicInstant refreshed_at;
    std::vector<LocalNetwork> local_networks;
};

// One wake request served as a helper.
struct ServedWake {
    std::vector<uint8_t> request_hash;
    std::string mac;
    quorvane::proto::Receipt receipt;
    MonotonicInstant served_at;
};

// Sends the three magic packets of `mac` to `destination` from `local`.
using MagicPacketSender = std::function<quorvane::Status(
    std::string_view mac, std::string_view destination, quorvane::proto::Ipv4Addr local)>;

// Where the agent reads its times and sends its packets; tests replace them.
struct AgentServices {
    UnixClock unix_now = unix_now_seconds;
    const MonotonicClock* clock = &system_monotonic_clock();
    MagicPacketSender send_packets;  // send_magic_packet when empty
};

class WakeAgent {
  public:
    WakeAgent(NeighbourFile file, std::shared_ptr<const DeviceKey> key,
              std::vector<Neighbour> neighbours, AgentServices services = {});

    NeighbourFile file;
    std::shared_ptr<const DeviceKey> key;
    Guarded<NetworkState> networks;
    NeighbourList neighbours;
    Guarded<std::vector<ServedWake>> served;
    AgentServices services;
};

// The current networks while the last refresh is at most 35 s old; otherwise none.
std::vector<LocalNetwork> snapshot_local_networks(const WakeAgent& agent);

// Keeps the usable networks of a listing (a network text, prefix 1 to 30, an address that
// has a directed broadcast; the first 16) as the current ones, refreshed now.
void set_local_networks(WakeAgent& agent, const std::vector<LocalNetwork>& listed);
// A failed listing: no network counts until the next success.
void clear_local_networks(WakeAgent& agent);

// Whether the neighbour can be reached through `network` at Unix time `now`.
bool reachable(const Neighbour& neighbour, const LocalNetwork& network, uint64_t now);

// The WakeNeighbours entries: key and canonical MAC text of each neighbour reachable now,
// at most 128.
std::vector<std::pair<std::vector<uint8_t>, std::string>> list_wakeable_neighbours(
    const WakeAgent& agent);

// What a received control datagram did.
enum class BeaconOutcome { Ignored, Updated, Added };

// The agent's handling of a datagram on its control channel: checks the beacon (signature,
// time, not this PC's own, sent from the address it names, on one of this PC's networks)
// and keeps it as a neighbour. A new neighbour is written to the file at once.
BeaconOutcome accept_beacon(WakeAgent& agent, const SocketAddress& source,
                            std::span<const uint8_t> payload);

// Serves an ID server's wake command for a neighbour: the receipt, or the refusal's text.
quorvane::Result<quorvane::proto::Receipt> serve_wake_request(
    WakeAgent* agent, const quorvane::proto::Request& request);

void log_magic_packets_sent(std::string_view mac, quorvane::proto::Ipv4Addr from);

}  // namespace quorvane::net::wol
