#include "support/net/loopback_alias.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/system_error.h"
#include "common/unique_fd.h"

namespace quorvane::net::test {
namespace {

// The kernel's request for SIOCSIFADDR on an IPv6 socket (struct in6_ifreq of <linux/ipv6.h>,
// whose header clashes with the C library's).
struct Ipv6AddressRequest {
    in6_addr ifr6_addr;
    uint32_t ifr6_prefixlen;
    int ifr6_ifindex;
};

// Whether the interfaces may be changed: a namespace with the loopback interface alone is one of
// the test's own (the machine's has its network interfaces too), and root may change it.
Status in_own_network_namespace() {
    struct if_nameindex* interfaces = if_nameindex();
    if (interfaces == nullptr) {
        return fail(quorvane::os_error_text(errno));
    }
    bool loopback_only = true;
    for (auto* each = interfaces; each->if_index != 0; ++each) {
        loopback_only = loopback_only && std::string_view(each->if_name) == "lo";
    }
    if_freenameindex(interfaces);
    if (!loopback_only) {
        return fail("not in a network namespace of the test's own");
    }
    if (geteuid() != 0) {
        return fail("not root");
    }
    return Status{};
}

}  // namespace

Result<asio::ip::address_v6> ipv6_loopback_alias() {
    const auto alias = asio::ip::make_address_v6("fd51:7176::2");
    QV_TRY(in_own_network_namespace());
    quorvane::UniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return fail(quorvane::os_error_text(errno));
    }
    Ipv6AddressRequest request{};
    const auto bytes = alias.to_bytes();
    std::memcpy(&request.ifr6_addr, bytes.data(), bytes.size());
    request.ifr6_prefixlen = 128;
    request.ifr6_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (request.ifr6_ifindex == 0) {
        return fail("no loopback interface");
    }
    if (::ioctl(socket.get(), SIOCSIFADDR, &request) != 0 && errno != EEXIST) {
        return fail(quorvane::os_error_text(errno));
    }
    return alias;
}

}  // namespace quorvane::net::test

namespace quorvane::net::test {

Result<asio::ip::address_v4> ipv4_loopback_subnet() {
    QV_TRY(in_own_network_namespace());
    if (std::system("ip addr replace 10.77.0.1/24 brd + dev lo") != 0) {
        return fail("ip addr replace 10.77.0.1/24 on lo failed");
    }
    return asio::ip::make_address_v4("10.77.0.255");
}

}  // namespace quorvane::net::test
