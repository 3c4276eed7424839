#include "net/socket_address.h"

#include <netinet/in.h>

#include <cstring>
#include <functional>

#include <fmt/format.h>

namespace quorvane_net {

std::string format_address(const SocketAddress& address) {
    const auto ip = address.address();
    if (ip.is_v6()) {
        return fmt::format("[{}]:{}", ip.to_string(), address.port());
    }
    return fmt::format("{}:{}", ip.to_string(), address.port());
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (port_text.empty() || port_text.size() > 5) {
        return std::nullopt;
    }
    unsigned port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) {
        return std::nullopt;
    }
    std::error_code error;
    const auto ip = asio::ip::make_address(std::string(host), error);
    if (error || (text.front() == '[') != ip.is_v6()) {
        return std::nullopt;
    }
    return SocketAddress(ip, static_cast<uint16_t>(port));
}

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
        mix(v6.scope_id());
    }
    return hash;
}

}  // namespace quorvane_net
