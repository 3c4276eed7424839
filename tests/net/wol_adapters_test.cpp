// Which links count as wake adapters, the IPv4 address chosen for each, and the network it
// names through its gateway.
#include <net/if_arp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/wol/adapters.h"

namespace quorvane::net::wol {
namespace {

using quorvane::os::NetworkLink;

// An Ethernet link that passes every filter: up, backed by a device, with a usable MAC. Tests then
// spoil one property at a time, so a rejection points at its cause.
NetworkLink link(std::string name,
                 std::vector<uint8_t> mac = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}) {
    NetworkLink made;
    made.name = std::move(name);
    made.type = ARPHRD_ETHER;
    made.hardware_address = std::move(mac);
    made.up = true;
    made.has_device = true;
    return made;
}

void add_ipv4(NetworkLink& made, const char* address, uint8_t prefix) {
    made.ipv4.push_back({asio::ip::make_address_v4(address), prefix});
}

// Left out are the loopback, a link without a device, a tunnel without a MAC, a group address
// (lowest bit of the first byte set, as in 0x01) and an all-zero MAC. The wireless link stays
// although it is down: 0x02 has that lowest bit clear, and being down only clears the connected
// mark. Results keep the order of the input.
TEST(WolAdapters, OnlyPhysicalAdaptersWithAUsableMacAreListed) {
    NetworkLink loopback = link("lo", {0, 0, 0, 0, 0, 0});
    loopback.type = ARPHRD_LOOPBACK;
    NetworkLink virtual_link = link("veth0");
    virtual_link.has_device = false;
    NetworkLink tunnel = link("tun0", {});
    tunnel.type = ARPHRD_NONE;
    NetworkLink wifi = link("wlan0", {0x02, 0, 0, 0, 0, 1});
    wifi.wireless = true;
    wifi.up = false;
    const auto entries =
        adapter_entries({loopback, virtual_link, tunnel, link("group", {0x01, 0, 0x5E, 0, 0, 1}),
                         link("zero", {0, 0, 0, 0, 0, 0}), link("eth0"), wifi},
                        false);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].adapter.name, "eth0");
    EXPECT_EQ(entries[0].adapter.mac, "0A:1B:2C:3D:4E:5F");
    EXPECT_TRUE(entries[0].adapter.wired);
    EXPECT_TRUE(entries[0].adapter.connected);
    EXPECT_EQ(entries[1].adapter.mac, "02:00:00:00:00:01");
    EXPECT_FALSE(entries[1].adapter.wired);
    EXPECT_FALSE(entries[1].adapter.connected);

    // The list stops at 16 entries. These 17 links are identical, so the count also shows that
    // duplicates are not merged.
    std::vector<NetworkLink> many(17, link("eth"));
    EXPECT_EQ(adapter_entries(many, false).size(), 16u);
}

TEST(WolAdapters, AddressChoiceAndTheNetworkThroughTheGateway) {
    NetworkLink both = link("eth0");
    // The link-local address comes first on purpose: the ordinary one must be chosen regardless of
    // order.
    add_ipv4(both, "169.254.3.4", 16);
    add_ipv4(both, "192.168.1.37", 24);
    // The first gateway has no known MAC, so the network has to be named through the second.
    both.gateways.push_back({asio::ip::make_address_v4("192.168.1.2"), std::nullopt});
    both.gateways.push_back({asio::ip::make_address_v4("192.168.1.1"),
                             std::array<uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}});
    NetworkLink only_link_local = link("eth1");
    add_ipv4(only_link_local, "169.254.3.4", 16);
    only_link_local.gateways = both.gateways;
    NetworkLink narrow = link("eth2");
    // Neither a /31 address nor a loopback one is eligible, so this adapter is listed without an
    // address.
    add_ipv4(narrow, "10.0.0.1", 31);
    add_ipv4(narrow, "127.0.0.2", 8);
    // Copied after the addresses and gateways were added, so being down is the only difference
    // from the first link.
    NetworkLink down = both;
    down.up = false;

    const auto entries = adapter_entries({both, only_link_local, narrow, down}, true);
    ASSERT_EQ(entries.size(), 4u);
    ASSERT_TRUE(entries[0].adapter.ipv4);
    EXPECT_EQ(entries[0].adapter.ipv4->first.to_string(), "192.168.1.37");
    ASSERT_TRUE(entries[0].network);
    EXPECT_EQ(entries[0].network->network, "0A:1B:2C:3D:4E:5F/001122334455/12625921/24");
    EXPECT_EQ(entries[0].network->mac, "0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(entries[0].network->prefix, 24);

    ASSERT_TRUE(entries[1].adapter.ipv4);
    EXPECT_EQ(entries[1].adapter.ipv4->first.to_string(), "169.254.3.4");
    // A link-local address is still shown when there is no other, but it names no network even
    // with the same gateways.
    EXPECT_FALSE(entries[1].network);
    EXPECT_FALSE(entries[2].adapter.ipv4);
    EXPECT_FALSE(entries[3].network);
    EXPECT_FALSE(entries[3].adapter.connected);

    // Without networks asked for, none are looked up.
    EXPECT_FALSE(adapter_entries({both}, false)[0].network);
}

TEST(WolAdapters, TheKernelsLinksAreRead) {
    const auto links = quorvane::os::read_network_links();
    ASSERT_TRUE(links) << links.error().full();
    bool loopback = false;
    for (const auto& found : *links) {
        if (found.type == ARPHRD_LOOPBACK) {
            loopback = true;
            ASSERT_FALSE(found.ipv4.empty());
            EXPECT_EQ(found.ipv4[0].address.to_string(), "127.0.0.1");
            EXPECT_EQ(found.ipv4[0].prefix, 8);
        }
    }
    EXPECT_TRUE(loopback);
    // Only success is checked, because the adapters present depend on the machine.
    EXPECT_TRUE(list_wake_adapters());
}

}  // namespace
}  // namespace quorvane::net::wol
