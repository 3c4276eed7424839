// This PC's physical network adapters, as a host reports them to viewers (WakeAdapter) and
// as the wake agent sees the IPv4 networks behind them (LocalNetwork).
#pragma once

#include <optional>
#include <vector>

#include "common/error.h"
#include "net/wol/local_network.h"
#include "os/linux/network_links.h"
#include "proto/session_records.h"

namespace quorvane::net::wol {

inline constexpr size_t kMaxAdapterEntries = 16;

struct AdapterEntry {
    quorvane::proto::WakeAdapter adapter;
    std::optional<LocalNetwork> network;
};

// Whether a link is a physical adapter: an Ethernet-type link backed by a device. Builds that
// allow test overrides count every Ethernet-type link (veth pairs among them) when
// QUORVANE_TEST_ANY_ETHERNET_IS_HARDWARE is set, so that network namespaces can stand in for
// a LAN.
bool is_hardware_link(const quorvane::os::NetworkLink& link);

// The qualifying adapters among `links` (at most 16, in link order): hardware, a 6-byte
// address that `parse_mac` accepts; with the IPv4 address chosen for waking and, when
// networks are wanted and the adapter is up, the network named through its gateway.
std::vector<AdapterEntry> adapter_entries(const std::vector<quorvane::os::NetworkLink>& links,
                                          bool want_networks);

// Reads the links and gives the adapters' WakeAdapter records.
quorvane::Result<std::vector<quorvane::proto::WakeAdapter>> list_wake_adapters();
// Reads the links and gives the networks of the adapters that have one. Gateways whose
// hardware address is not known yet are asked for it, for the next call.
quorvane::Result<std::vector<LocalNetwork>> list_local_networks();

}  // namespace quorvane::net::wol
