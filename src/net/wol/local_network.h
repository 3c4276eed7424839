// One IPv4 network this PC is on, named through its gateway, as the wake agent sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "proto/socket_addr.h"

namespace quorvane::net::wol {

struct LocalNetwork {
    std::string mac;      // this PC's adapter, six upper-case pairs joined by ":"
    std::string network;  // adapter MAC / gateway MAC (12 digits) / network number / prefix
    quorvane::proto::Ipv4Addr ipv4;
    uint8_t prefix = 0;
    bool operator==(const LocalNetwork&) const = default;
};

// Lists this PC's networks; blocking, so the agent runs it on the pool for blocking work.
using NetworkLister = std::function<quorvane::Result<std::vector<LocalNetwork>>()>;

// Whether `a` and `b` agree in their first `prefix` bits (prefix 0 to 32).
inline bool same_subnet(quorvane::proto::Ipv4Addr a, quorvane::proto::Ipv4Addr b, uint8_t prefix) {
    if (prefix == 0) {
        return true;
    }
    const uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~((uint32_t{1} << (32 - prefix)) - 1);
    return (a.to_uint() & mask) == (b.to_uint() & mask);
}

}  // namespace quorvane::net::wol
