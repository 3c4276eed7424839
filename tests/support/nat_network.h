// A small private internet with two home networks behind NAT routers, made of network
// namespaces, for tests of hole punching and relaying:
//
//   host (10.1.0.2) ── host router ── internet ── viewer router ── viewer (10.2.0.2)
//   sleeping (10.1.0.5) ─┘ 198.18.1.2     198.18.0.x    198.18.2.2
//
// The host's home network is a bridge in its router (10.1.0.1) that also holds a second PC,
// `sleeping`, with the MAC 02:00:00:00:00:05: a computer to wake from that network.
// The internet namespace forwards between the routers and holds the servers' addresses
// (198.18.0.1 to 198.18.0.4 on its loopback). Each router masquerades what leaves its home
// network and lets in from outside only answers to what went out: an unsolicited datagram is
// dropped before the router remembers it, so it cannot spoil a later mapping.
//
// Every namespace is held by a child process and nothing names it on the file system, so the
// namespaces, their links and their rules vanish with those children, which go with the test
// process however it ends. The machine's own namespace is never touched.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "net/socket_address.h"
#include "support/fixture_process.h"

namespace quorvane::test {

enum class NetSpot : uint8_t { internet, host_router, host, viewer_router, viewer, sleeping };

class NatNetwork {
  public:
    // The network, or nothing with the reason in `why_not` (namespaces not allowed here, a
    // tool missing, a command refused).
    static std::unique_ptr<NatNetwork> create(std::string& why_not);
    ~NatNetwork();
    NatNetwork(const NatNetwork&) = delete;
    NatNetwork& operator=(const NatNetwork&) = delete;

    // 198.18.0.n for n in 1..4: addresses in the internet namespace for servers.
    static asio::ip::address_v4 internet_address(int n);
    // The public address of the router in front of the host (or the viewer).
    static asio::ip::address_v4 router_address(NetSpot side);
    // The address of the host (or the viewer, or the sleeping PC) inside its home network.
    static asio::ip::address_v4 home_address(NetSpot side);

    // Runs `work` on the calling thread inside the spot's namespace and returns to the
    // thread's own namespace afterwards. Sockets made there stay in that namespace.
    void within(NetSpot spot, const std::function<void()>& work) const;
    // A UDP socket in the spot's namespace bound to `local`; throws when it cannot be made.
    UniqueFd udp_socket(NetSpot spot, const quorvane::net::SocketAddress& local) const;

    // The command made to run inside the spot's namespace (an argument vector, no shell).
    FixtureCommand command_in(NetSpot spot, FixtureCommand command) const;
    // Runs a command inside the spot's namespace and waits for it: its exit code (-1 when it
    // did not exit normally); what it printed goes to `output` when given.
    int run_in(NetSpot spot, const std::vector<std::string>& argv,
               std::string* output = nullptr) const;

    // Drops (or again forwards) every datagram between the two routers, so that the two
    // ends can meet only through a server.
    void set_direct_path_blocked(bool blocked);
    // Lets UDP to `port` of the side's router through to `to` in its home network, as an
    // owner does for a server of their own at home.
    void forward_port(NetSpot side, uint16_t port, asio::ip::address_v4 to);
    // Packets the internet has forwarded straight from one router to the other, both ways.
    uint64_t direct_packets() const;

    // The holder processes of the namespaces (for tests of the clean-up).
    std::vector<pid_t> holders() const;

  private:
    NatNetwork() = default;
    bool build(std::string& why_not);
    const std::string& net_path(NetSpot spot) const;

    struct Holder {
        pid_t pid = -1;
        std::string net_path;  // /proc/PID/ns/net
    };
    std::array<Holder, 6> holders_{};
};

}  // namespace quorvane::test
