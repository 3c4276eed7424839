/*
 * Turns the system's network links into adapter records and gateway-named networks. Both list
 * functions read the links afresh, pass them through `adapter_entries` and keep the half they
 * need, so one filter decides what counts as an adapter. While filtering, each kept link gets its
 * IPv4 address from `choose_ipv4` and, on request, its network from `network_of`. Nothing is
 * remembered between calls; a gateway prompted in one call can only help a later one.
 */
#include "net/wol/adapters.h"

#include <net/if_arp.h>

#include <cstdlib>

#include <fmt/core.h>

#include "common/hex.h"
#include "common/test_overrides.h"
#include "net/wol/mac.h"

namespace quorvane::net::wol {
namespace {

using quorvane::os::NetworkLink;
using quorvane::proto::Ipv4Addr;

bool link_local(Ipv4Addr address) {
    return (address.to_uint() >> 16) == 0xA9FE;  // 169.254.0.0/16
}

// The separator goes before every byte but the first, so 0A 1B 2C gives "0A:1B:2C" and an empty
// input gives empty text.
std::string mac_text(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        text += fmt::format("{}{:02X}", i == 0 ? "" : ":", bytes[i]);
    }
    return text;
}

// The first usable address outside 169.254/16, else the last usable link-local one.
std::optional<std::pair<Ipv4Addr, uint8_t>> choose_ipv4(const NetworkLink& link) {
    std::optional<std::pair<Ipv4Addr, uint8_t>> chosen;
    for (const auto& address : link.ipv4) {
        // An address without a directed broadcast cannot be used for waking. This also limits the
        // prefix to 1 to 30, which the shift in `network_of` relies on.
        if (!directed_broadcast_addr(address.address, address.prefix)) {
            continue;
        }
        chosen = std::make_pair(address.address, address.prefix);
        if (!link_local(address.address)) {
            break;
        }
    }
    return chosen;
}

std::optional<LocalNetwork> network_of(const NetworkLink& link, const std::string& mac,
                                       std::pair<Ipv4Addr, uint8_t> ipv4) {
    for (const auto& gateway : link.gateways) {
        if (!gateway.mac) {
            continue;
        }
        // The bare hex digits go through `parse_mac` so that an all-zero, group or wrongly sized
        // gateway address cannot name a network; the next gateway is tried instead.
        const std::string gateway_mac = quorvane::hex_string(*gateway.mac);
        if (!parse_mac(gateway_mac)) {
            continue;
        }
        const uint32_t number = ipv4.first.to_uint() >> (32 - ipv4.second);
        return LocalNetwork{mac, fmt::format("{}/{}/{}/{}", mac, gateway_mac, number, ipv4.second),
                            ipv4.first, ipv4.second};
    }
    return std::nullopt;
}

}  // namespace

bool is_hardware_link(const NetworkLink& link) {
    if (link.type != ARPHRD_ETHER) {
        return false;
    }
    if (quorvane::test_overrides_active()) {
        // A variable that is set but empty does not count.
        if (const char* any = std::getenv("QUORVANE_TEST_ANY_ETHERNET_IS_HARDWARE"); any && *any) {
            return true;
        }
    }
    return link.has_device;
}

std::vector<AdapterEntry> adapter_entries(const std::vector<NetworkLink>& links,
                                          bool want_networks) {
    std::vector<AdapterEntry> entries;
    for (const auto& link : links) {
        // The limit counts accepted adapters, so skipped links do not use up places.
        if (entries.size() == kMaxAdapterEntries) {
            break;
        }
        if (!is_hardware_link(link) || link.hardware_address.size() != 6) {
            continue;
        }
        const std::string mac = mac_text(link.hardware_address);
        if (!parse_mac(mac)) {
            continue;
        }
        AdapterEntry entry;
        entry.adapter.name = link.name;
        entry.adapter.mac = mac;
        entry.adapter.wired = !link.wireless;
        entry.adapter.connected = link.up;
        entry.adapter.ipv4 = choose_ipv4(link);
        // Without a routable address `network` stays empty even if a gateway is known.
        if (want_networks && link.up && entry.adapter.ipv4 &&
            !link_local(entry.adapter.ipv4->first)) {
            entry.network = network_of(link, mac, *entry.adapter.ipv4);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

quorvane::Result<std::vector<quorvane::proto::WakeAdapter>> list_wake_adapters() {
    const auto links = QV_TRY(quorvane::os::read_network_links());
    std::vector<quorvane::proto::WakeAdapter> adapters;
    for (auto& entry : adapter_entries(links, false)) {
        adapters.push_back(std::move(entry.adapter));
    }
    return adapters;
}

quorvane::Result<std::vector<LocalNetwork>> list_local_networks() {
    const auto links = QV_TRY(quorvane::os::read_network_links());
    std::vector<LocalNetwork> networks;
    for (auto& entry : adapter_entries(links, true)) {
        if (entry.network) {
            networks.push_back(std::move(*entry.network));
        } else if (entry.adapter.connected && entry.adapter.ipv4) {
            // An entry carries no gateways, so its link is found again by name. Only gateways
            // without a hardware address are prompted.
            for (const auto& link : links) {
                if (link.name != entry.adapter.name) {
                    continue;
                }
                for (const auto& gateway : link.gateways) {
                    if (!gateway.mac) {
                        quorvane::os::prompt_neighbour_resolution(entry.adapter.ipv4->first,
                                                                  gateway.address);
                    }
                }
            }
        }
    }
    return networks;
}

}  // namespace quorvane::net::wol
