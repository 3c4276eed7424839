// Socket addresses as the network library passes them around (the protocol's
// own address type), with the operating system's form and a hash.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "proto/socket_addr.h"

namespace quorvane::net {

using SocketAddress = quorvane::proto::SocketAddr;

// True for an IPv4 address whose first octet is 240 or 241: the addresses that
// stand for relayed peers and are never sent to the network.
bool is_virtual_address(const SocketAddress& address);

// The address as the operating system's structure, and back.
struct RawAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    sockaddr* data() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
RawAddress to_raw(const SocketAddress& address);
SocketAddress from_raw(const sockaddr* address, socklen_t length);

struct SocketAddressHash {
    size_t operator()(const SocketAddress& address) const;
};

}  // namespace quorvane::net

// "{}" of an address writes its text form ("1.2.3.4:5", "[::1]:5").
template <>
struct fmt::formatter<quorvane::proto::SocketAddr> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const quorvane::proto::SocketAddr& address, Context& context) const {
        return fmt::formatter<std::string_view>::format(quorvane::proto::socket_addr_text(address),
                                                        context);
    }
};
