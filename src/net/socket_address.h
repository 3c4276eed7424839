// Socket addresses as the network library passes them around: an IP address
// (v4 or v6 with its scope) and a port, with the text form every log line and
// error of the system uses ("1.2.3.4:5", "[::1]:5").
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <asio/ip/udp.hpp>

namespace quorvane_net {

using SocketAddress = asio::ip::udp::endpoint;

// "a.b.c.d:port" or "[v6]:port".
std::string format_address(const SocketAddress& address);

// Parses "a.b.c.d:port" or "[v6]:port"; nothing when the text is not one.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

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

}  // namespace quorvane_net

template <>
struct fmt::formatter<quorvane_net::SocketAddress> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const quorvane_net::SocketAddress& address, Context& context) const {
        return fmt::formatter<std::string_view>::format(quorvane_net::format_address(address),
                                                        context);
    }
};
