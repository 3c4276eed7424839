/*
 * Remembers which PCs announce themselves on the local networks and sends magic packets to them on
 * request. accept_beacon filters incoming beacons into the neighbour list, and serve_wake_request
 * looks the target up there before it sends. Both rely on the network list that set_local_networks
 * refreshes: once it is too old it counts as empty, and then beacons are ignored and requests
 * refused. Networks, neighbours and served requests each have their own lock; the network list is
 * copied out before another lock is taken.
 */
#include "net/wol/wake_agent.h"

#include <algorithm>

#include <fmt/core.h>

#include "common/log.h"
#include "net/wol/beacon.h"
#include "net/wol/mac.h"
#include "net/wol/wake_messages.h"

namespace quorvane::net::wol {
namespace {

using quorvane::fail;
using quorvane::proto::Ipv4Addr;
using quorvane::proto::Receipt;
using quorvane::proto::Request;

// How long a served request is remembered, and the two limits counted over that log.
constexpr std::chrono::seconds kServedMemory{245};
// This window and the pause below are both shorter than kServedMemory, so clearing old entries
// from the log cannot remove one that a limit still has to count.
constexpr std::chrono::seconds kRateWindow{60};
constexpr size_t kMaxServedInWindow = 30;
constexpr std::chrono::seconds kSameMacPause{5};

// The same range that directed_broadcast_addr accepts.
bool prefix_in_range(uint8_t prefix) {
    return prefix >= 1 && prefix <= 30;
}

// The canonical MAC text of a neighbour's beacon, or nothing when it does not read.
std::optional<std::string> canonical_beacon_mac(const Neighbour& neighbour) {
    const auto packet = parse_mac(neighbour.beacon.mac);
    if (!packet) {
        return std::nullopt;
    }
    return canonical_mac_text(mac_of(*packet));
}

// A sender supplied in the services takes the place of the real one; otherwise send_magic_packet
// is used.
MagicPacketSender packet_sender(const AgentServices& services) {
    if (services.send_packets) {
        return services.send_packets;
    }
    return [](std::string_view mac, std::string_view destination, Ipv4Addr local) {
        return send_magic_packet(mac, destination, local);
    };
}

}  // namespace

// Starts with an empty network list stamped as fresh. Within the initialisers, services means the
// parameter, and members are initialised in the order the class declares them, so networks must be
// declared before services, or the clock would be read from a moved-from object.
WakeAgent::WakeAgent(NeighbourFile file, std::shared_ptr<const DeviceKey> key,
                     std::vector<Neighbour> neighbours, AgentServices services)
    : file(std::move(file)),
      key(std::move(key)),
      networks(NetworkState{services.clock->now(), {}}),
      neighbours(std::move(neighbours)),
      services(std::move(services)) {}

// Returns a copy, so callers can search it without holding the lock. A list older than
// kNetworksFreshFor comes back empty.
std::vector<LocalNetwork> snapshot_local_networks(const WakeAgent& agent) {
    const auto state = agent.networks.lock();
    if (agent.services.clock->now() - state->refreshed_at > kNetworksFreshFor) {
        return {};
    }
    return state->local_networks;
}

// Keeps the networks that have a name and a broadcast address, up to kMaxLocalNetworks; rejected
// ones do not use up places. The filtering runs before the lock is taken, which is then held just
// for the exchange.
void set_local_networks(WakeAgent& agent, const std::vector<LocalNetwork>& listed) {
    const MonotonicInstant now = agent.services.clock->now();
    std::vector<LocalNetwork> kept;
    for (const auto& network : listed) {
        if (kept.size() == kMaxLocalNetworks) {
            break;
        }
        if (!network.network.empty() && directed_broadcast_addr(network.ipv4, network.prefix)) {
            kept.push_back(network);
        }
    }
    const auto state = agent.networks.lock();
    state->local_networks = std::move(kept);
    state->refreshed_at = now;
}

void clear_local_networks(WakeAgent& agent) {
    agent.networks.lock()->local_networks.clear();
}

// The beacon must be recent, and the network must match both by name and by subnet. The prefix is
// range-checked before same_subnet gets it, and it is the network's prefix, not the one in the
// beacon.
bool reachable(const Neighbour& neighbour, const LocalNetwork& network, uint64_t now) {
    return seconds_apart(now, neighbour.beacon.at) < kNeighbourLifetimeSeconds &&
           network.network == neighbour.network && prefix_in_range(network.prefix) &&
           same_subnet(neighbour.beacon.ip, network.ipv4, network.prefix);
}

std::vector<std::pair<std::vector<uint8_t>, std::string>> list_wakeable_neighbours(
    const WakeAgent& agent) {
    const auto networks = snapshot_local_networks(agent);
    const uint64_t now = agent.services.unix_now();
    std::vector<std::pair<std::vector<uint8_t>, std::string>> entries;
    const auto list = agent.neighbours.lock();
    for (const auto& neighbour : *list) {
        if (entries.size() == kMaxNeighbours) {
            break;
        }
        // With no fresh networks nothing is found, so the result is empty although the neighbours
        // are still remembered.
        const bool found = std::any_of(networks.begin(), networks.end(),
                                       [&](const auto& n) { return reachable(neighbour, n, now); });
        // A neighbour whose MAC text does not read is left out, as no packet could be built for
        // it.
        auto mac = found ? canonical_beacon_mac(neighbour) : std::nullopt;
        if (mac) {
            entries.emplace_back(neighbour.beacon.key, std::move(*mac));
        }
    }
    return entries;
}

BeaconOutcome accept_beacon(WakeAgent& agent, const SocketAddress& source,
                            std::span<const uint8_t> payload) {
    auto decoded = quorvane::proto::decode_beacon(payload);
    // The signature comes first, so that nothing below acts on unsigned fields.
    if (!decoded || !verify_beacon(*decoded)) {
        return BeaconOutcome::Ignored;
    }
    quorvane::proto::Beacon& beacon = *decoded;
    const uint64_t now = agent.services.unix_now();
    // An absolute difference: a beacon from a clock running ahead is refused like an old one.
    // Exactly the limit still passes.
    if (seconds_apart(now, beacon.at) > kBeaconAgeLimitSeconds) {
        return BeaconOutcome::Ignored;
    }
    // The agent's own beacon must not make it its own neighbour.
    if (same_bytes(agent.key->public_key(), beacon.key)) {
        return BeaconOutcome::Ignored;
    }
    // The signed address has to be the one the datagram came from, so a beacon passed on from
    // another address is dropped.
    if (!source.address().is_v4() || source.address().to_v4() != beacon.ip) {
        return BeaconOutcome::Ignored;
    }
    const auto networks = snapshot_local_networks(agent);
    // The sender must share a subnet with one of our networks, with the same prefix and an address
    // other than ours. That network's name is what gets stored.
    const auto heard_on = std::find_if(networks.begin(), networks.end(), [&](const auto& n) {
        return n.ipv4 != beacon.ip && prefix_in_range(n.prefix) && n.prefix == beacon.prefix &&
               same_subnet(beacon.ip, n.ipv4, n.prefix);
    });
    if (heard_on == networks.end()) {
        return BeaconOutcome::Ignored;
    }
    {
        const auto list = agent.neighbours.lock();
        std::erase_if(*list, [&](const Neighbour& n) {
            return seconds_apart(now, n.beacon.at) >= kNeighbourLifetimeSeconds;
        });
        // One PC is known by key, MAC text and network together, so the same PC heard on two
        // networks has two records.
        const auto known = std::find_if(list->begin(), list->end(), [&](const Neighbour& n) {
            return same_bytes(n.beacon.key, beacon.key) && n.beacon.mac == beacon.mac &&
                   n.network == heard_on->network;
        });
        if (known != list->end()) {
            // Datagrams can arrive out of order; an older beacon does not overwrite a newer one,
            // though the outcome is Updated either way.
            if (beacon.at >= known->beacon.at) {
                known->beacon = std::move(beacon);
            }
            return BeaconOutcome::Updated;
        }
        // When the list is full, the record with the oldest beacon makes room: 128 become 127, and
        // the push below restores 128. The stable sort lets the earlier record go when times are
        // equal.
        if (list->size() >= kMaxNeighbours) {
            std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) {
                return a.beacon.at < b.beacon.at;
            });
            list->erase(list->begin());
        }
        list->push_back(Neighbour{std::move(beacon), heard_on->network});
    }
    // Called after the block above has released the list, because save_neighbours locks it itself.
    save_neighbours(agent.file, agent.neighbours);
    return BeaconOutcome::Added;
}

quorvane::Result<Receipt> serve_wake_request(WakeAgent* agent, const Request& request) {
    if (agent == nullptr) {
        return fail("Посредник пробуждения недоступен");
    }
    QV_TRY(verify_wake_request(request, agent->services.unix_now));
    const auto networks = snapshot_local_networks(*agent);
    const uint64_t now = agent->services.unix_now();
    std::optional<LocalNetwork> through;
    {
        const auto list = agent->neighbours.lock();
        for (const auto& neighbour : *list) {
            // The stored MAC is compared in canonical form with request.mac as it stands. One that
            // does not read gives an empty optional, which equals no text, so that record is
            // skipped.
            if (!same_bytes(neighbour.beacon.key, request.grant.target) ||
                canonical_beacon_mac(neighbour) != request.mac) {
                continue;
            }
            // The search goes on past records that match but are not reachable, since the target
            // may also be stored for another network.
            const auto network = std::find_if(networks.begin(), networks.end(), [&](const auto& n) {
                return reachable(neighbour, n, now);
            });
            if (network != networks.end()) {
                through = *network;
                break;
            }
        }
    }
    if (!through) {
        return fail("Этот ПК не был обнаружен в текущей локальной сети посредника");
    }
    const auto hash = wake_request_hash(request);
    // Held until the function returns, sending included. Of two identical requests arriving
    // together, the second waits here and then finds the first one's receipt.
    const auto served = agent->served.lock();
    const MonotonicInstant served_now = agent->services.clock->now();
    std::erase_if(*served, [&](const ServedWake& entry) {
        return served_now - entry.served_at >= kServedMemory;
    });
    // Stands before the limits, so a repeated request gets its stored receipt without sending
    // again or being counted.
    for (const auto& entry : *served) {
        if (same_bytes(entry.request_hash, hash)) {
            return entry.receipt;
        }
    }
    // With 30 requests served in the last 60 seconds the next one is refused, until the oldest of
    // them is 60 seconds old.
    const auto recent = std::count_if(served->begin(), served->end(), [&](const auto& entry) {
        return served_now - entry.served_at < kRateWindow;
    });
    if (static_cast<size_t>(recent) >= kMaxServedInWindow) {
        return fail("Слишком частые запросы пробуждения");
    }
    const bool same_mac = std::any_of(served->begin(), served->end(), [&](const auto& entry) {
        return entry.mac == request.mac && served_now - entry.served_at < kSameMacPause;
    });
    if (same_mac) {
        return fail("Повторите запрос через 5 секунд");
    }
    const auto broadcast = directed_broadcast_addr(through->ipv4, through->prefix);
    if (!broadcast) {
        return fail("Нет адреса рассылки");
    }
    const std::string destination = fmt::format("{}:{}", broadcast->to_string(), kWakePort);
    // A failed send returns here, before anything is recorded, so it counts towards no limit and
    // can be retried at once.
    QV_TRY(packet_sender(agent->services)(request.mac, destination, through->ipv4));
    Receipt receipt = make_receipt(request, *agent->key);
    served->push_back(ServedWake{std::vector<uint8_t>(hash.begin(), hash.end()), request.mac,
                                 receipt, served_now});
    log_magic_packets_sent(request.mac, through->ipv4);
    return receipt;
}

// The text says three packets because send_magic_packet sends that many; the two must change
// together.
void log_magic_packets_sent(std::string_view mac, Ipv4Addr from) {
    quorvane::log_info(kAgentLogTarget, "WOL: три пакета для {} отправлены из {}", mac,
                       from.to_string());
}

}  // namespace quorvane::net::wol
