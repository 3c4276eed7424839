/*
 * Tests socket addresses for the virtual IPv4 range, converts them to and from the operating
 * system's structure, and hashes them by port and IP address.
 */
#include "net/socket_address.h"

#include <netinet/in.h>

#include <cstring>
#include <functional>

namespace quorvane::net {

bool is_virtual_address(const SocketAddress& address) {
    if (!address.address().is_v4()) {
        return false;
    }
    const auto first = address.address().to_v4().to_bytes()[0];
    return first == 240 || first == 241;
}

RawAddress to_raw(const SocketAddress& address) {
    RawAddress raw;
    std::memcpy(&raw.storage, address.data(), address.size());
    raw.length = static_cast<socklen_t>(address.size());
    return raw;
}

SocketAddress from_raw(const sockaddr* address, socklen_t length) {
    SocketAddress result;
    // The length is compared with the family's structure size before copying, so a short buffer is
    // not read past its end. Another family, or too small a length, leaves the default-constructed
    // result and reports no error.
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        std::memcpy(result.data(), address, sizeof(sockaddr_in));
    } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        std::memcpy(result.data(), address, sizeof(sockaddr_in6));
    }
    return result;
}

size_t SocketAddressHash::operator()(const SocketAddress& address) const {
    size_t hash = std::hash<uint16_t>()(address.port());
    const auto ip = address.address();
    auto mix = [&hash](uint64_t value) {
        // The running hash feeds into each step through its shifts, so the order of the mixed
        // values matters.
        hash ^= std::hash<uint64_t>()(value) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    };
    if (ip.is_v4()) {
        mix(ip.to_v4().to_uint());
    } else {
        const auto v6 = ip.to_v6();
        const auto bytes = v6.to_bytes();
        uint64_t high = 0;
        uint64_t low = 0;
        std::memcpy(&high, bytes.data(), 8);
        std::memcpy(&low, bytes.data() + 8, 8);
        mix(high);
        mix(low);
        // The scope id helps equal link-local addresses on different interfaces hash apart.
        mix(v6.scope_id());
    }
    return hash;
}

}  // namespace quorvane::net
