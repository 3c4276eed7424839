#include "net/servers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/core.h>

#include "build_settings.h"
#include "common/test_overrides.h"
#include "common/white_space.h"
#include "proto/socket_addr.h"

namespace quorvane::net {
namespace {

// The nine digits of a device ID typed with any white space or "-", or "" when `text` is no
// device ID (nine ASCII digits without a leading zero).
std::string device_id_digits(std::string_view text) {
    std::string digits = quorvane::strip_whitespace(text);
    std::erase(digits, '-');
    if (digits.size() != 9 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return {};
    }
    return digits;
}

// RFC 5952 text of an IPv6 address: lower-case groups without leading zeros, the longest run
// (the first of equal ones) of two or more zero groups as "::", dotted form only for
// IPv4-mapped addresses.
std::string ipv6_text(const in6_addr& address) {
    const uint8_t* b = address.s6_addr;
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    }
    const bool mapped =
        std::all_of(groups, groups + 5, [](uint16_t g) { return g == 0; }) && groups[5] == 0xFFFF;
    if (mapped) {
        return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    }
    int best_start = -1;
    int best_length = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && groups[end] == 0) {
            ++end;
        }
        if (end - i > best_length) {
            best_start = i;
            best_length = end - i;
        }
        i = end;
    }
    if (best_length < 2) {
        best_start = -1;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            i += best_length - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

// A bare IP address (no port, no brackets, no zone) with the default host port, or "".
std::string ip_with_default_port(std::string_view text) {
    const std::string bare(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
        // inet_pton takes exactly four dotted decimal octets without leading zeros.
        return fmt::format("{}:{}", bare, kDefaultHostPort);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
        return fmt::format("[{}]:{}", ipv6_text(v6), kDefaultHostPort);
    }
    return {};
}

asio::ip::udp::endpoint builtin_endpoint(std::string_view address) {
    // The build settings always hold IPv4 addresses.
    return {asio::ip::make_address_v4(std::string(address)), kIdServerPort};
}

// The pair a test run names in QUORVANE_TEST_ID_SERVERS ("IPv4:port,IPv4:port"), in builds
// that honour test overrides; nothing otherwise or when the value is not such a pair.
std::optional<std::array<asio::ip::udp::endpoint, 2>> test_builtin_servers() {
    if (!quorvane::test_overrides_active()) {
        return std::nullopt;
    }
    const char* value = std::getenv("QUORVANE_TEST_ID_SERVERS");
    if (!value) {
        return std::nullopt;
    }
    const std::string_view text(value);
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    auto first = quorvane::proto::parse_socket_addr(text.substr(0, comma));
    auto second = quorvane::proto::parse_socket_addr(text.substr(comma + 1));
    if (!first || !second || !first->address().is_v4() || !second->address().is_v4()) {
        return std::nullopt;
    }
    return std::array{*first, *second};
}

}  // namespace

std::string_view first_builtin_address() {
    return quorvane::build::kBuiltinServer1;
}

std::string_view second_builtin_address() {
    return quorvane::build::kBuiltinServer2;
}

std::array<asio::ip::udp::endpoint, 2> builtin_server_endpoints() {
    if (auto test_servers = test_builtin_servers()) {
        return *test_servers;
    }
    return {builtin_endpoint(first_builtin_address()), builtin_endpoint(second_builtin_address())};
}

std::vector<asio::ip::udp::endpoint> builtin_servers(const asio::ip::udp::endpoint& addr) {
    const auto [first, second] = builtin_server_endpoints();
    if (addr == first) {
        return {first, second};
    }
    if (addr == second) {
        return {second, first};
    }
    return {addr};
}

bool is_builtin_server(std::string_view text) {
    const std::string_view trimmed = quorvane::trim_white_space(text);
    if (auto test_servers = test_builtin_servers()) {
        for (const auto& server : *test_servers) {
            const std::string ip = server.address().to_string();
            if (trimmed == fmt::format("{}:{}", ip, server.port()) ||
                (server.port() == kIdServerPort && trimmed == ip)) {
                return true;
            }
        }
        return false;
    }
    const std::string port_suffix = fmt::format(":{}", kIdServerPort);
    for (const std::string_view address : {first_builtin_address(), second_builtin_address()}) {
        if (trimmed == address || trimmed == std::string(address) + port_suffix) {
            return true;
        }
    }
    return false;
}

std::string server_key_part(std::string_view server) {
    if (is_builtin_server(server)) {
        return std::string(second_builtin_address());
    }
    return std::string(quorvane::trim_white_space(server));
}

std::string computer_key(std::string_view server, std::string_view target) {
    std::string target_part = device_id_digits(target);
    if (target_part.empty()) {
        const std::string_view trimmed = quorvane::trim_white_space(target);
        target_part = ip_with_default_port(trimmed);
        if (target_part.empty()) {
            target_part = std::string(trimmed);
        }
    }
    return server_key_part(server) + '\t' + target_part;
}

}  // namespace quorvane::net
