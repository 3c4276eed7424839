/*
 * Turns socket addresses into text and back without resolving names. Parsing splits at the last
 * colon, checks the port, then hands the host part to the address parser and requires brackets for
 * IPv6 and none for IPv4.
 */
#include "proto/socket_addr.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include <fmt/core.h>
#include <asio/ip/address.hpp>

namespace quorvane::proto {

std::string socket_addr_text(const SocketAddr& addr) {
    if (addr.address().is_v6()) {
        return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
    }
    return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

std::optional<asio::ip::address> parse_ip_addr(std::string_view text) {
    if (text.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    std::error_code error;
    auto address = asio::ip::make_address(std::string(text), error);
    if (error) {
        return std::nullopt;
    }
    return address;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    // The last colon is the separator because IPv6 has colons of its own: "[::1]:80" splits into
    // "[::1]" and "80".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    uint16_t port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be consumed, so "80x" fails; "65536" fails as out of range for 16 bits.
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size()) {
        return std::nullopt;
    }
    if (host.starts_with('[') && host.ends_with(']')) {
        auto address = parse_ip_addr(host.substr(1, host.size() - 2));
        if (!address || !address->is_v6()) {
            return std::nullopt;
        }
        return SocketAddr(*address, port);
    }
    auto address = parse_ip_addr(host);
    // Refuses IPv6 without brackets: "::1:80" splits into "::1" and "80", and "::1" is not IPv4.
    if (!address || !address->is_v4()) {
        return std::nullopt;
    }
    return SocketAddr(*address, port);
}

}  // namespace quorvane::proto
