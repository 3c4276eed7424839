// Waking a computer automatically, through a helper host found by a fake ID server on
// loopback, against waking it from this PC (Local mode), in the same run: the time from the
// start of the wake to the third magic packet seen by a listener that stands for the
// sleeping PC's network. The helper's agent sends its packets to that listener in place of
// its network's broadcast address.
//
// Usage: bench_wake [rounds]   (9 by default; the median of the rounds is printed)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/runtime/watch.h"
#include "net/device_key.h"
#include "net/endpoint.h"
#include "net/rendezvous/register_host.h"
#include "net/wol/agent_task.h"
#include "net/wol/beacon.h"
#include "net/wol/mac.h"
#include "net/wol/wake_client.h"
#include "proto/socket_addr.h"
#include "support/net/fake_id_server.h"
#include "support/net/test_ca.h"
#include "support/temp_dir.h"

namespace {

using namespace quorvane;
using namespace quorvane::net::wol;
using Clock = std::chrono::steady_clock;

const std::string kNetwork = "AA:00:00:00:00:02/001122334455/167772160/24";

// The sleeping PC's network: a loopback listener that counts magic packets.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        const timeval wait{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Listener() { ::close(fd_); }
    std::string destination() const { return "127.0.0.1:" + std::to_string(port_); }
    // The instant the third packet arrived, or nothing.
    std::optional<Clock::time_point> third_packet() {
        std::array<uint8_t, 256> buffer{};
        for (int seen = 0; seen < 3;) {
            if (::recv(fd_, buffer.data(), buffer.size(), 0) != 102) {
                return std::nullopt;
            }
            ++seen;
        }
        return Clock::now();
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double elapsed_ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    test::TempDir home;
    auto ca = quorvane::net::test::make_test_ca("Quorvane bench ID servers");
    if (!ca) {
        std::fprintf(stderr, "%s\n", ca.error().full().c_str());
        return 1;
    }
    std::ofstream(home.path() / "id-servers.pem") << ca->pem;
    ::setenv("QUORVANE_TEST_RV_ANCHORS", (home.path() / "id-servers.pem").c_str(), 1);

    Runtime runtime(RuntimeFlavor::MultiThread, 4);
    quorvane::net::test::FakeIdServerOptions options;
    options.wake = true;
    auto server = quorvane::net::test::FakeIdServer::start(runtime.executor(), *ca, options);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().full().c_str());
        return 1;
    }
    Listener sleeping_network;
    const std::string destination = sleeping_network.destination();

    // The helper host: its agent knows the sleeping PC; its packets reach the listener.
    auto helper_key =
        std::make_shared<const quorvane::net::DeviceKey>(*quorvane::net::load_device_key());
    auto helper_endpoint = std::make_shared<quorvane::net::SocketEndpoint>(
        *quorvane::net::bind_endpoint(runtime.executor(), false));
    AgentServices services;
    services.send_packets = [destination](std::string_view mac, std::string_view,
                                          quorvane::proto::Ipv4Addr) {
        return send_magic_packet(mac, destination, asio::ip::address_v4::any());
    };
    NetworkLister networks = [] {
        return Result<std::vector<LocalNetwork>>(std::vector<LocalNetwork>{
            {"AA:00:00:00:00:02", kNetwork, asio::ip::make_address_v4("10.0.0.2"), 24}});
    };
    auto agent = start_wake_agent(runtime.executor(), helper_endpoint, helper_key,
                                  home.path() / "helper", networks, services);
    const auto sleeping = *quorvane::net::load_device_key();
    auto [events_sender, events] =
        make_unbounded_channel<quorvane::net::rendezvous::RegistrationEvent>();
    auto [routes, routes_receiver] = make_watch<quorvane::net::rendezvous::RelayRoutes>({});
    auto registration = runtime.spawn(quorvane::net::rendezvous::register_host(
        (*server)->udp_address(), helper_endpoint, helper_key, std::move(events_sender),
        std::move(routes_receiver), agent));

    Profile automatic;
    automatic.mac = "0A:1B:2C:3D:4E:5F";
    automatic.mode = WakeMode::Auto;
    automatic.access.servers = {quorvane::proto::socket_addr_text((*server)->udp_address())};
    Profile local = automatic;
    local.mode = WakeMode::Local;
    local.destination = destination;

    std::vector<double> auto_ms;
    std::vector<double> local_ms;
    for (int round = 0; round < rounds; ++round) {
        // A fresh wake key and grant each round, and a neighbour entry that is current.
        const auto wake_key = *quorvane::net::load_device_key();
        quorvane::proto::Grant grant;
        grant.target = quorvane::net::copy_public_key(sleeping);
        grant.viewer = quorvane::net::copy_public_key(wake_key);
        grant.macs = {"0a1b2c3d4e5f"};
        grant.expires = unix_now_seconds() + 3600;
        grant.signature = quorvane::net::sign_ed25519(sleeping, grant_signing_bytes(grant));
        automatic.access.grant = grant;
        automatic.access.private_key = quorvane::net::device_key_text(wake_key);
        agent->neighbours.lock()->assign(
            {Neighbour{sign_beacon(sleeping, automatic.mac, asio::ip::make_address_v4("10.0.0.5"),
                                   24, unix_now_seconds()),
                       kNetwork}});
        // The helper's same-MAC pause and the server's first neighbour report.
        std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 1000 : 5100));

        const auto auto_start = Clock::now();
        auto woken = runtime.block_on(wake_saved_computer(automatic));
        auto seen = sleeping_network.third_packet();
        if (!woken || !seen) {
            std::fprintf(stderr, "automatic wake: %s\n",
                         woken ? "no packets" : woken.error().full().c_str());
            return 1;
        }
        auto_ms.push_back(elapsed_ms(auto_start, *seen));

        const auto local_start = Clock::now();
        auto sent = runtime.block_on(wake_saved_computer(local));
        seen = sleeping_network.third_packet();
        if (!sent || !seen) {
            std::fprintf(stderr, "local wake failed\n");
            return 1;
        }
        local_ms.push_back(elapsed_ms(local_start, *seen));
    }
    const double automatic_median = median(auto_ms);
    const double local_median = median(local_ms);
    std::printf("automatic_wake_to_packets: %.2f ms\n", automatic_median);
    std::printf("local_wake_to_packets: %.3f ms\n", local_median);
    std::printf("automatic_over_local_ratio: %.1f x\n", automatic_median / local_median);
    registration.abort();
    return 0;
}
