// An ID server's text to its socket address: numeric texts without a lookup, names through
// the system resolver, and the port rules that decide which is which.
#include <gtest/gtest.h>

#include "common/runtime/runtime.h"
#include "net/rendezvous/resolve_server_addr.h"
#include "proto/socket_addr.h"

namespace quorvane::net::rendezvous {
namespace {

quorvane::Result<SocketAddress> resolve(const std::string& text) {
    quorvane::Runtime runtime(quorvane::RuntimeFlavor::CurrentThread);
    return runtime.block_on(resolve_server_addr(text));
}

TEST(ResolveServerAddr, NumericTextsNeedNoLookup) {
    struct Case {
        std::string text;
        std::string address;
    };
    const Case cases[] = {
        {" 192.0.2.7 \t", "192.0.2.7:26661"},
        {"192.0.2.7:443", "192.0.2.7:443"},
        {"192.0.2.7:+443", "192.0.2.7:443"},
        // What follows the last colon is "1]", no port: the default port is added.
        {"[2001:db8::1]", "[2001:db8::1]:26661"},
        {"[2001:db8::1]:80", "[2001:db8::1]:80"},
    };
    for (const auto& c : cases) {
        auto address = resolve(c.text);
        ASSERT_TRUE(address) << c.text << ": " << address.error().full();
        EXPECT_EQ(quorvane::proto::socket_addr_text(*address), c.address) << c.text;
    }
}

TEST(ResolveServerAddr, NamesAreLookedUpAndPreferIpv4) {
    auto address = resolve("localhost:+80");
    ASSERT_TRUE(address) << address.error().full();
    EXPECT_EQ(quorvane::proto::socket_addr_text(*address), "127.0.0.1:80");
    address = resolve("localhost");
    ASSERT_TRUE(address) << address.error().full();
    EXPECT_EQ(address->port(), 26661);
}

TEST(ResolveServerAddr, AnUnknownNameNamesTheTrimmedText) {
    // An unbracketed IPv6 text names port 1 and host "2001:db8:", which no resolver knows.
    for (const std::string text : {" 2001:db8::1 ", "no-such-host.invalid"}) {
        auto address = resolve(text);
        ASSERT_FALSE(address) << text;
        const std::string trimmed = text == " 2001:db8::1 " ? "2001:db8::1" : text;
        EXPECT_EQ(address.error().message(), "не найден сервер «" + trimmed + "»");
        EXPECT_GE(address.error().depth(), 2u) << "the resolver's error is its cause";
    }
}

TEST(ResolveServerAddr, WhatCountsAsAPort) {
    EXPECT_EQ(named_port("host:80"), 80);
    EXPECT_EQ(named_port("host:+80"), 80);
    EXPECT_EQ(named_port("host:65535"), 65535);
    for (const char* text : {"host", "host:", "host:+", "host:-1", "host:65536", "host:8 0"}) {
        EXPECT_EQ(named_port(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace quorvane::net::rendezvous
