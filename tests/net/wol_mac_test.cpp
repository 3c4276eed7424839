// MAC texts, magic packets, directed broadcasts, aiming a profile at an adapter and the
// adapter order.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "net/socket_address.h"
#include "net/wol/adapter_order.h"
#include "net/wol/mac.h"
#include "net/wol/wake_profile.h"

namespace quorvane::net::wol {
namespace {

using quorvane::proto::WakeAdapter;

// Expected texts for the three ways a MAC is refused: wrong shape, a character that is no hex
// digit, and an address that names no single adapter.
constexpr const char* kSixPairs = "MAC: нужны 6 пар байтов, например 10:22:33:44:55:66";
constexpr const char* kNotHex = "MAC содержит не шестнадцатеричные цифры";
constexpr const char* kGroup = "Укажите MAC сетевого адаптера компьютера, а не групповой адрес";

TEST(WolMac, SeparatorsAndBlanksDoNotChangeThePacket) {
    const auto packet = parse_mac("10:22:33:44:55:66");
    ASSERT_TRUE(packet) << packet.error().full();
    // A magic packet is six 0xFF bytes followed by the MAC sixteen times: 6 + 16 * 6 = 102 bytes.
    ASSERT_EQ(packet->size(), 102u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ((*packet)[i], 0xFF);
    }
    const std::vector<uint8_t> mac = {0x10, 0x22, 0x33, 0x44, 0x55, 0x66};
    for (size_t copy = 0; copy < 16; ++copy) {
        EXPECT_TRUE(std::equal(mac.begin(), mac.end(), packet->begin() + 6 + 6 * copy)) << copy;
    }
    // Separators may be mixed, missing or doubled, and blanks around the text are dropped,
    // including a tab and a no-break space.
    for (const char* text : {"10-22-33-44-55-66", "102233445566", "10:2233-44:5566",
                             "10::22:33:44:55:66", " \t10:22:33:44:55:66\u00A0 "}) {
        const auto same = parse_mac(text);
        ASSERT_TRUE(same) << text << ": " << same.error().full();
        EXPECT_EQ(*same, *packet) << text;
    }
    EXPECT_EQ(canonical_mac_text(mac_of(*packet)), "102233445566");
}

TEST(WolMac, RefusedTextsGiveTheirOwnMessage) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The shape is checked first, then the digits, then the kind of address. Six single digits
    // fail on shape, since each byte needs two. All zeros and all ones get the same answer as a
    // multicast address.
    const std::vector<Case> cases = {
        {"10:22:33:44:55", kSixPairs},
        {"1:2:3:4:5:6", kSixPairs},
        {"", kSixPairs},
        {"1022334455жж", kSixPairs},        // 12 characters, 14 bytes
        {"1022334455\xC3\xA9", kSixPairs},  // 12 bytes, one letter not ASCII
        {"10:22:33:44:55:6G", kNotHex},
        {"++2233445566", kNotHex},
        {"00:00:00:00:00:00", kGroup},
        {"FF:FF:FF:FF:FF:FF", kGroup},
        {"01:00:5E:00:00:01", kGroup},
    };
    for (const auto& c : cases) {
        const auto packet = parse_mac(c.text);
        ASSERT_FALSE(packet) << c.text;
        EXPECT_EQ(packet.error().message(), c.message) << c.text;
    }
    // message() is the sentence for the user, while full() adds the underlying cause after a
    // colon.
    EXPECT_EQ(parse_mac("10:22:33:44:55:6G").error().full(),
              std::string(kNotHex) + ": invalid digit found in string");
}

TEST(WolMac, PlusDigitPairsAndLocallyAdministeredAddressesAreAccepted) {
    // A pair may be a plus sign and one digit, so "+a" reads as 0a. "++" in the table above fails
    // because no digit follows the sign.
    const auto plus = parse_mac("+a2233445566");
    ASSERT_TRUE(plus);
    EXPECT_EQ(canonical_mac_text(mac_of(*plus)), "0a2233445566");
    // The first byte 02 marks a locally administered address, not a group one, so it stays valid.
    EXPECT_TRUE(parse_mac("02:00:00:00:00:01"));
}

TEST(WolMac, DirectedBroadcastAddresses) {
    struct Case {
        const char* address;
        uint8_t prefix;
        const char* expected;  // nullptr: refused
    };
    const std::vector<Case> cases = {
        {"192.168.1.37", 24, "192.168.1.255"},
        {"10.1.2.3", 8, "10.255.255.255"},
        {"192.168.1.5", 30, "192.168.1.7"},
        {"169.254.10.20", 16, "169.254.255.255"},
        {"192.168.1.37", 0, nullptr},
        {"192.168.1.37", 31, nullptr},
        {"192.168.1.37", 32, nullptr},
        {"127.0.0.1", 8, nullptr},
        {"0.0.0.0", 8, nullptr},
        {"224.0.0.1", 4, nullptr},
        {"255.255.255.255", 24, nullptr},
        {"240.1.2.3", 8, "240.255.255.255"},
    };
    for (const auto& c : cases) {
        const auto broadcast =
            directed_broadcast_addr(asio::ip::make_address_v4(c.address), c.prefix);
        if (c.expected == nullptr) {
            // The cast prints the prefix as a number; a uint8_t would be streamed as a character.
            EXPECT_FALSE(broadcast) << c.address << "/" << int(c.prefix);
        } else {
            ASSERT_TRUE(broadcast) << c.address << "/" << int(c.prefix);
            EXPECT_EQ(broadcast->to_string(), c.expected);
        }
    }
}

TEST(WolMac, DestinationsAreCheckedAfterTheMac) {
    const auto local = Ipv4Addr::any();
    struct Case {
        const char* mac;
        const char* destination;
        const char* message;
    };
    // A host name gets the same answer as a missing port, because names are not resolved here.
    // Port 0 and an IPv6 address do parse and are refused by a later check. In the last case both
    // texts are wrong, and the MAC message wins.
    const std::vector<Case> cases = {
        {"10:22:33:44:55:66", "192.168.1.255",
         "Укажите IPv4-адрес и UDP-порт, например 192.168.1.255:9"},
        {"10:22:33:44:55:66", "example.com:9",
         "Укажите IPv4-адрес и UDP-порт, например 192.168.1.255:9"},
        {"10:22:33:44:55:66", "192.168.1.255:0",
         "Wake-on-LAN требует IPv4-адрес и непустой UDP-порт"},
        {"10:22:33:44:55:66", "[::1]:9", "Wake-on-LAN требует IPv4-адрес и непустой UDP-порт"},
        {"10:22:33:44:55", "no address", kSixPairs},
    };
    for (const auto& c : cases) {
        const auto sent = send_magic_packet(c.mac, c.destination, local);
        ASSERT_FALSE(sent) << c.destination;
        EXPECT_EQ(sent.error().message(), c.message) << c.destination;
    }
    EXPECT_EQ(send_magic_packet("10:22:33:44:55:66", "x", local).error().full(),
              "Укажите IPv4-адрес и UDP-порт, например 192.168.1.255:9: invalid socket address "
              "syntax");
}

TEST(WolMac, ThreePacketsReachTheDestination) {
    const quorvane::UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(receiver);
    // Port 0 lets the kernel choose a free port, so the test can't collide with another program.
    // getsockname() then tells which one it was.
    RawAddress bound = to_raw(quorvane::proto::SocketAddr(Ipv4Addr::loopback(), 0));
    ASSERT_EQ(::bind(receiver.get(), bound.data(), bound.length), 0);
    // Holds the buffer size on entry to getsockname() and the real address length afterwards,
    // which from_raw() needs.
    socklen_t length = sizeof bound.storage;
    ASSERT_EQ(::getsockname(receiver.get(), bound.data(), &length), 0);
    const auto port = from_raw(bound.data(), length).port();

    // Blanks around the MAC and around the destination are both accepted.
    const auto sent = send_magic_packet(
        " 10-22-33-44-55-66 ", " 127.0.0.1:" + std::to_string(port) + " ", Ipv4Addr::any());
    ASSERT_TRUE(sent) << sent.error().full();
    const auto expected = *parse_mac("10:22:33:44:55:66");
    for (int i = 0; i < 3; ++i) {
        // The buffer is larger than a packet, so an overlong datagram would show up as a size
        // other than 102.
        std::vector<uint8_t> buffer(200);
        // Loopback datagrams are already queued once the send returns, so no waiting is needed.
        // With MSG_DONTWAIT a missing packet fails the test instead of hanging it.
        const ssize_t got = ::recv(receiver.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        ASSERT_EQ(got, 102) << "datagram " << i;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    }
    std::vector<uint8_t> extra(200);
    // The queue has to be empty now: exactly three packets were sent, not at least three.
    EXPECT_LT(::recv(receiver.get(), extra.data(), extra.size(), MSG_DONTWAIT), 0);
}

// Without an ipv4 text the adapter has no address at all, and prefix is ignored.
WakeAdapter adapter(std::string name, bool wired, bool connected, const char* ipv4 = nullptr,
                    uint8_t prefix = 24) {
    WakeAdapter out;
    out.name = std::move(name);
    out.mac = "0A:1B:2C:3D:4E:5F";
    out.wired = wired;
    out.connected = connected;
    if (ipv4 != nullptr) {
        out.ipv4 = std::make_pair(asio::ip::make_address_v4(ipv4), prefix);
    }
    return out;
}

TEST(WolMac, AimingTakesTheMacAndTheAdaptersBroadcast) {
    Profile profile;
    // Set beforehand to show that aiming at an adapter changes the MAC and the destination but
    // leaves the relay alone.
    profile.relay = Relay{"192.0.2.1:26661", std::string(64, 'a')};
    const Profile before = profile;

    aim_profile_at_adapter(profile, adapter("eth0", true, true, "192.168.0.10", 24));
    EXPECT_EQ(profile.mac, "0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(profile.destination, "192.168.0.255:9");
    EXPECT_EQ(profile.relay, before.relay);
    EXPECT_FALSE(profile.automatic);

    // Without an IPv4 address no directed broadcast can be computed, so the destination falls back
    // to 255.255.255.255. The /31 address below ends the same way, because directed_broadcast_addr
    // refuses that prefix.
    aim_profile_at_adapter(profile, adapter("eth0", true, true));
    EXPECT_EQ(profile.destination, "255.255.255.255:9");
    aim_profile_at_adapter(profile, adapter("eth0", true, true, "10.0.0.1", 31));
    EXPECT_EQ(profile.destination, "255.255.255.255:9");
}

TEST(WolMac, ModeWithoutAChoiceFollowsTheRelay) {
    Profile profile;
    // As long as no mode is chosen, the relay decides: Auto without one, Relay with one. An
    // explicit choice wins even though the relay is still set.
    EXPECT_EQ(effective_mode(profile), WakeMode::Auto);
    profile.relay = Relay{"192.0.2.1:26661", std::string(64, 'a')};
    EXPECT_EQ(effective_mode(profile), WakeMode::Relay);
    profile.mode = WakeMode::Local;
    EXPECT_EQ(effective_mode(profile), WakeMode::Local);
}

TEST(WolMac, AdapterOrderIsWiredThenConnectedThenIpv4AndStable) {
    // The input puts the expected last entry first. "wifi-off" is the only one with an IPv4
    // address, yet it ends up last because being connected counts for more. "ethernet" leads
    // although it is not connected. The two equal entries keep their input order, which a plain
    // std::sort would not guarantee.
    std::vector<WakeAdapter> list = {
        adapter("wifi-off", false, false, "192.168.1.2"),
        adapter("wifi-on", false, true),
        adapter("ethernet", true, false),
        adapter("wifi-on-2", false, true),
    };
    sort_adapters(list);
    std::vector<std::string> names;
    for (const auto& a : list) {
        names.push_back(a.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ethernet", "wifi-on", "wifi-on-2", "wifi-off"}));
}

}  // namespace
}  // namespace quorvane::net::wol
