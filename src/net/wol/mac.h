// MAC texts, Wake-on-LAN magic packets and the broadcast addresses they are sent to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "proto/socket_addr.h"

namespace quorvane::net::wol {

using quorvane::proto::Ipv4Addr;

inline constexpr size_t kMagicPacketSize = 102;
using MagicPacket = std::array<uint8_t, kMagicPacketSize>;
using MacBytes = std::array<uint8_t, 6>;

// The destination every profile starts with, and the port this system aims at.
inline constexpr std::string_view kDefaultWakeDestination = "255.255.255.255:9";
inline constexpr uint16_t kWakePort = 9;

// Reads a MAC text (six hexadecimal pairs with ":" or "-" anywhere, or none; white space
// around it ignored) into its magic packet: six 0xFF bytes and the MAC sixteen times. Refuses
// the all-zero address and group addresses.
quorvane::Result<MagicPacket> parse_mac(std::string_view text);

// The six MAC bytes inside a magic packet.
MacBytes mac_of(const MagicPacket& packet);

// The canonical form: twelve lower-case hexadecimal digits, no separators.
std::string canonical_mac_text(std::span<const uint8_t, 6> mac);

// The address with its lowest 32 - prefix bits set; nothing for a prefix outside 1..30 or
// for 0.0.0.0, 255.255.255.255, loopback (127/8) and multicast (224/4) addresses.
std::optional<Ipv4Addr> directed_broadcast_addr(Ipv4Addr address, uint8_t prefix);

// "Укажите IPv4-адрес и UDP-порт, например 192.168.1.255:9" over the parser's error.
quorvane::Error bad_wake_target_error();

// Sends the magic packet of `mac` three times to `destination` ("a.b.c.d:port") from a new
// broadcast-enabled UDP socket bound to `local` (0.0.0.0: any address).
quorvane::Status send_magic_packet(std::string_view mac, std::string_view destination,
                                   Ipv4Addr local);

}  // namespace quorvane::net::wol
