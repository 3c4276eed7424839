// The built-in ID servers and the key under which a computer the user connects to is stored.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

namespace quorvane::net {

// The ID servers' UDP port.
inline constexpr uint16_t kIdServerPort = 26661;
// A host's default port.
inline constexpr uint16_t kDefaultHostPort = 26660;

// The first and second built-in addresses (bare IPv4 texts, set at build time).
std::string_view first_builtin_address();
std::string_view second_builtin_address();

// Both built-in servers as socket addresses on port 26661, first then second. A test run may
// name another pair in QUORVANE_TEST_ID_SERVERS ("IPv4:port,IPv4:port") in builds that honour
// test overrides; `builtin_servers` and `is_builtin_server` then follow that pair.
std::array<asio::ip::udp::endpoint, 2> builtin_server_endpoints();

// The servers that stand for a configured server: both built-in servers (the configured one
// first) when `addr` is one of them (same address and port), else `addr` alone.
std::vector<asio::ip::udp::endpoint> builtin_servers(const asio::ip::udp::endpoint& addr);

// Whether `text`, trimmed, is exactly a built-in address, bare or followed by ":26661".
bool is_builtin_server(std::string_view text);

// How a server is written in stored keys: the second built-in address for any built-in
// server, otherwise the trimmed text.
std::string server_key_part(std::string_view server);

// The key of a computer in the settings, the wake profiles and the thumbnails: the server
// part, a tab, and the target part (a device ID as nine digits; a bare IP address with port
// 26660; anything else trimmed).
std::string computer_key(std::string_view server, std::string_view target);

}  // namespace quorvane::net
