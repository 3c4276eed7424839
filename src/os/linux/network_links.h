// This PC's network links as the kernel reports them through rtnetlink: each link with its
// hardware address, its IPv4 addresses, the IPv4 default routes through it and what the
// neighbour table knows of their gateways.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "proto/socket_addr.h"

namespace quorvane::os {

struct LinkAddress {
    quorvane::proto::Ipv4Addr address;
    uint8_t prefix = 0;
};

struct LinkGateway {
    quorvane::proto::Ipv4Addr address;
    // The gateway's hardware address from the neighbour table, when it is known there.
    std::optional<std::array<uint8_t, 6>> mac;
};

struct NetworkLink {
    int index = 0;
    std::string name;
    // ARPHRD_* of the link.
    uint16_t type = 0;
    std::vector<uint8_t> hardware_address;
    // Operational state up (or unknown while the link is administratively up and running).
    bool up = false;
    // The kernel's sysfs view: a link backed by a device, and one with a wireless stack.
    bool has_device = false;
    bool wireless = false;
    std::vector<LinkAddress> ipv4;
    std::vector<LinkGateway> gateways;
};

// Every link of the calling thread's network namespace, in the kernel's index order.
quorvane::Result<std::vector<NetworkLink>> read_network_links();

// Asks the kernel to resolve `gateway`'s hardware address (one empty datagram to its
// discard port from `source`); the neighbour table knows it a moment later.
void prompt_neighbour_resolution(quorvane::proto::Ipv4Addr source,
                                 quorvane::proto::Ipv4Addr gateway);

}  // namespace quorvane::os
