/*
 * Checks how the texts and endpoints of ID servers are matched against the two built-in ones, and
 * how a server and a target become the key of one computer. The built-in addresses are fetched
 * from the code under test, so the expectations are built from them and hold whatever the
 * addresses are. Either built-in server stands for the pair: it brings the other into the list to
 * ask, and both give the same server part of a key.
 */
#include <gtest/gtest.h>

#include "net/servers.h"

namespace quorvane::net {
namespace {

using asio::ip::make_address;
using Endpoint = asio::ip::udp::endpoint;

std::string first() {
    return std::string(first_builtin_address());
}
std::string second() {
    return std::string(second_builtin_address());
}

TEST(Servers, BuiltinAddressesDifferAndParse) {
    // The later tests tell the two addresses apart, so equal ones would make their expectations
    // meaningless.
    ASSERT_NE(first(), second());
    const auto endpoints = builtin_server_endpoints();
    EXPECT_EQ(endpoints[0], Endpoint(make_address(first()), 26661));
    EXPECT_EQ(endpoints[1], Endpoint(make_address(second()), 26661));
}

// Outer blanks are cut, Unicode ones too, and the rest must equal a built-in address, bare or with
// ":26661". The text is not parsed: an IPv4-mapped form, a port written 026661 or a blank before
// the colon does not match.
TEST(Servers, IsBuiltinServerComparesTrimmedTextExactly) {
    struct Case {
        std::string text;
        bool builtin;
    };
    const std::vector<Case> cases = {
        {"  " + first() + "\t", true},
        {second() + ":26661", true},
        {"\u3000" + first() + ":26661\u00a0", true},
        {first() + ":26660", false},
        {second() + ":26660", false},
        {"", false},
        {"id.example.net", false},
        {"::ffff:" + first(), false},
        {"[::ffff:" + first() + "]:26661", false},
        {first() + " :26661", false},
        {first() + ":026661", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_builtin_server(c.text), c.builtin) << c.text;
    }
}

// The endpoint asked for stays first and the other built-in one follows. Another port, another
// address or the IPv4-mapped form comes back alone.
TEST(Servers, BuiltinServersListsBothForEitherBuiltinAddress) {
    const Endpoint one(make_address(first()), 26661);
    const Endpoint two(make_address(second()), 26661);
    EXPECT_EQ(builtin_servers(one), (std::vector{one, two}));
    EXPECT_EQ(builtin_servers(two), (std::vector{two, one}));

    const Endpoint other_port(make_address(first()), 26660);
    EXPECT_EQ(builtin_servers(other_port), std::vector{other_port});
    const Endpoint other(make_address("192.0.2.7"), 26661);
    EXPECT_EQ(builtin_servers(other), std::vector{other});
    const Endpoint mapped(make_address("::ffff:" + first()), 26661);
    EXPECT_EQ(builtin_servers(mapped), std::vector{mapped});
}

TEST(Servers, ComputerKey) {
    struct Case {
        std::string server;
        std::string target;
        std::string key;
    };
    const std::vector<Case> cases = {
        {first(), "123 456 789", second() + "\t123456789"},
        {first() + ":26661", "123 456 789", second() + "\t123456789"},
        {" " + second() + " ", "123-456-789", second() + "\t123456789"},
        {first(), "\u00a0123\u00a0456\u00a0789", second() + "\t123456789"},
        {" office-srv ", " 192.0.2.5 ", "office-srv\t192.0.2.5:26660"},
        {"office-srv", "2001:db8::1", "office-srv\t[2001:db8::1]:26660"},
        {"office-srv", "2001:DB8:0:0:0:0:0:1", "office-srv\t[2001:db8::1]:26660"},
        {"office-srv", "2001:db8:0:1:0:0:0:1", "office-srv\t[2001:db8:0:1::1]:26660"},
        {"office-srv", "2001:db8:0:1:1:1:1:1", "office-srv\t[2001:db8:0:1:1:1:1:1]:26660"},
        {"office-srv", "::ffff:192.0.2.5", "office-srv\t[::ffff:192.0.2.5]:26660"},
        {"office-srv", "::102:304", "office-srv\t[::102:304]:26660"},
        {"office-srv", "::", "office-srv\t[::]:26660"},
        {"office-srv", "192.0.2.5:5000", "office-srv\t192.0.2.5:5000"},
        {"office-srv", "[2001:db8::1]:5000", "office-srv\t[2001:db8::1]:5000"},
        {"office-srv", "office-pc", "office-srv\toffice-pc"},
        {"office-srv", " 12345678 ", "office-srv\t12345678"},    // eight digits: no ID
        {"office-srv", "012345678", "office-srv\t012345678"},    // leading zero: no ID
        {"office-srv", "192.0.2.05", "office-srv\t192.0.2.05"},  // leading zero: no address
        {"office-srv", "fe80::1%eth0", "office-srv\tfe80::1%eth0"},
        {"office-srv", "", "office-srv\t"},
        {"", "office-pc", "\toffice-pc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(computer_key(c.server, c.target), c.key) << c.server << " / " << c.target;
    }
}

// The second built-in address stands for both, so a key does not depend on which of the two was
// typed. With port 26660 the text is no built-in server and is kept whole.
TEST(Servers, ServerKeyPart) {
    EXPECT_EQ(server_key_part(first()), second());
    EXPECT_EQ(server_key_part(second() + ":26661 "), second());
    EXPECT_EQ(server_key_part(" id.example.net "), "id.example.net");
    EXPECT_EQ(server_key_part(first() + ":26660"), first() + ":26660");
}

}  // namespace
}  // namespace quorvane::net
