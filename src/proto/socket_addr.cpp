#include "proto/socket_addr.h"

#include <cstdint>

#include <fmt/core.h>

namespace quorvane_proto {
namespace {

std::optional<uint16_t> port_digits(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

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
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view host = text.substr(0, colon);
    const auto port = port_digits(text.substr(colon + 1));
    if (!port) {
        return std::nullopt;
    }
    if (host.starts_with('[') && host.ends_with(']')) {
        auto address = parse_ip_addr(host.substr(1, host.size() - 2));
        if (!address || !address->is_v6()) {
            return std::nullopt;
        }
        return SocketAddr(*address, *port);
    }
    auto address = parse_ip_addr(host);
    if (!address || !address->is_v4()) {
        return std::nullopt;
    }
    return SocketAddr(*address, *port);
}

}  // namespace quorvane_proto
