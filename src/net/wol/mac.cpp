/*
 * Reads MAC text, works out broadcast addresses and sends Wake-on-LAN packets. `parse_mac` is the
 * common gate: it validates the text and returns the finished packet, from which `mac_of` takes
 * the address back when a caller wants the bytes. `send_magic_packet` parses both of its texts
 * before it opens a socket, so bad input causes no network activity.
 */
#include "net/wol/mac.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/hex.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "common/white_space.h"
#include "net/socket_address.h"

namespace quorvane::net::wol {
namespace {

using quorvane::Error;
using quorvane::fail;
using quorvane::Result;
using quorvane::Status;

constexpr const char* kSixPairsText = "MAC: нужны 6 пар байтов, например 10:22:33:44:55:66";
constexpr const char* kNotHexText = "MAC содержит не шестнадцатеричные цифры";
constexpr const char* kGroupAddressText =
    "Укажите MAC сетевого адаптера компьютера, а не групповой адрес";
// What the number reader says of a pair that is not a number.
constexpr const char* kInvalidDigitText = "invalid digit found in string";

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the comparison
        // without the cast.
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Reads errno, so it must be called straight after the failed call, before anything else can
// overwrite it.
Status system_error() {
    return fail(quorvane::os_error_text(errno), quorvane::ErrorKind::Io);
}

}  // namespace

Result<MagicPacket> parse_mac(std::string_view text) {
    std::string digits;
    // Separators are dropped wherever they stand, so "10:22:33:44:55:66", "10-22-33-44-55-66" and
    // "102233445566" read alike.
    for (const char c : quorvane::trim_white_space(text)) {
        if (c != ':' && c != '-') {
            digits.push_back(c);
        }
    }
    // The size counts bytes, so six two-byte letters would reach 12; the ASCII test turns them
    // away here.
    if (digits.size() != 12 || !is_ascii(digits)) {
        return fail(kSixPairsText);
    }
    MacBytes mac{};
    for (size_t i = 0; i < mac.size(); ++i) {
        const auto byte = quorvane::parse_hex_pair(digits[2 * i], digits[2 * i + 1]);
        if (!byte) {
            return fail(Error(kInvalidDigitText).context(kNotHexText));
        }
        mac[i] = *byte;
    }
    const bool all_zero = mac == MacBytes{};
    // The lowest bit of the first byte marks a group address: 01:00:5E:00:00:01 and the all-FF
    // broadcast are refused, 10:22:33:44:55:66 passes.
    if (all_zero || (mac[0] & 0x01) != 0) {
        return fail(kGroupAddressText);
    }
    MagicPacket packet;
    // Six FF bytes come first, then 16 copies of the MAC: the first at offset 6, the last at 96,
    // ending at 6 + 16 * 6 = 102.
    packet.fill(0xFF);
    for (size_t copy = 0; copy < 16; ++copy) {
        std::copy(mac.begin(), mac.end(), packet.begin() + 6 + copy * mac.size());
    }
    return packet;
}

// Reads the first copy after the six FF bytes, so the packet must be one built by `parse_mac`.
MacBytes mac_of(const MagicPacket& packet) {
    MacBytes mac{};
    std::copy(packet.begin() + 6, packet.begin() + 12, mac.begin());
    return mac;
}

std::string canonical_mac_text(std::span<const uint8_t, 6> mac) {
    return quorvane::hex_string(mac);
}

std::optional<Ipv4Addr> directed_broadcast_addr(Ipv4Addr address, uint8_t prefix) {
    if (prefix < 1 || prefix > 30) {
        return std::nullopt;
    }
    const uint32_t value = address.to_uint();
    const uint32_t first_octet = value >> 24;
    if (value == 0 || value == 0xFFFFFFFFu || first_octet == 127 ||
        (first_octet >= 224 && first_octet <= 239)) {
        return std::nullopt;
    }
    const uint32_t host_bits = (uint32_t{1} << (32 - prefix)) - 1;
    return Ipv4Addr(value | host_bits);
}

Error bad_wake_target_error() {
    return Error("invalid socket address syntax")
        .context("Укажите IPv4-адрес и UDP-порт, например 192.168.1.255:9");
}

Status send_magic_packet(std::string_view mac, std::string_view destination, Ipv4Addr local) {
    const MagicPacket packet = QV_TRY(parse_mac(mac));
    const auto target = quorvane::proto::parse_socket_addr(quorvane::trim_white_space(destination));
    if (!target) {
        return fail(bad_wake_target_error());
    }
    if (!target->address().is_v4() || target->port() == 0) {
        return fail("Wake-on-LAN требует IPv4-адрес и непустой UDP-порт");
    }
    const quorvane::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return system_error();
    }
    // Binding to `local` fixes the source address; port 0 lets the system pick a free port.
    const RawAddress source = to_raw(quorvane::proto::SocketAddr(local, 0));
    if (::bind(socket.get(), source.data(), source.length) != 0) {
        return system_error();
    }
    // Linux refuses to send to a broadcast address without this option.
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return system_error();
    }
    const RawAddress raw_target = to_raw(*target);
    // UDP confirms no delivery, so the packet goes out three times; the first failed send ends the
    // attempt.
    for (int copy = 0; copy < 3; ++copy) {
        const ssize_t sent = ::sendto(socket.get(), packet.data(), packet.size(), MSG_NOSIGNAL,
                                      raw_target.data(), raw_target.length);
        if (sent != static_cast<ssize_t>(packet.size())) {
            // A short send does not set errno, so EMSGSIZE is reported in its place.
            const int code = sent < 0 ? errno : EMSGSIZE;
            return fail(Error(quorvane::os_error_text(code)).context("отправить Wake-on-LAN"));
        }
    }
    return {};
}

}  // namespace quorvane::net::wol
