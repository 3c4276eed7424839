// A viewer finds a host by ID when both sit behind NAT routers: the fake ID server stands on
// the test internet, the host registers with it from behind its router, and the viewer, from
// behind its own, reaches the host through a punched hole, or through the server's relay when
// the direct path is blocked. Each side runs in its own network namespace, with the threads
// of its runtime made there, so every socket it opens stays on its side.
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "common/runtime/runtime.h"
#include "common/runtime/task.h"
#include "net/device_key.h"
#include "net/endpoint.h"
#include "net/rendezvous/locate_host.h"
#include "net/rendezvous/registration.h"
#include "net/rendezvous/server_connection.h"
#include "support/nat_network.h"
#include "support/net/fake_id_server.h"
#include "support/net/test_ca.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::net::rendezvous {
namespace {

using namespace std::chrono_literals;
using quorvane::net::SocketAddress;
using quorvane::test::NatNetwork;
using quorvane::test::NetSpot;

constexpr uint16_t kServerPort = 26661;

// The host's side of the viewers' connections: it takes whoever reaches it and keeps them open.
asio::awaitable<void> keep_viewers(std::shared_ptr<quorvane::net::SocketEndpoint> endpoint) {
    std::vector<quorvane::net::Connection> viewers;
    for (;;) {
        auto connection = co_await endpoint->endpoint.accept();
        if (!connection) {
            co_return;
        }
        viewers.push_back(std::move(*connection));
    }
}

class RendezvousNatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        network_ = NatNetwork::create(why_not);
        if (!network_) {
            GTEST_SKIP() << "NAT network unavailable: " << why_not;
        }
        auto ca = quorvane::net::test::make_test_ca("Quorvane test ID servers");
        ASSERT_TRUE(ca) << ca.error().full();
        ca_ = std::move(*ca);
        const auto anchors = anchors_dir_.path() / "id-servers.pem";
        std::ofstream(anchors) << ca_.pem;
        anchors_env_.emplace("QUORVANE_TEST_RV_ANCHORS", anchors.string());

        network_->within(NetSpot::internet, [&] {
            internet_.emplace(RuntimeFlavor::MultiThread, 2);
            quorvane::net::test::FakeIdServerOptions options;
            options.address = NatNetwork::internet_address(1);
            options.port = kServerPort;
            auto server =
                quorvane::net::test::FakeIdServer::start(internet_->executor(), ca_, options);
            ASSERT_TRUE(server) << server.error().full();
            server_ = std::move(*server);
        });
        ASSERT_NE(server_, nullptr);
        server_address_ = server_->udp_address();
        network_->within(NetSpot::host, [&] { host_.emplace(RuntimeFlavor::MultiThread, 2); });
        network_->within(NetSpot::viewer, [&] { viewer_.emplace(RuntimeFlavor::MultiThread, 2); });
        register_host();
    }

    void TearDown() override {
        // The tasks, the endpoint and the server go while their runtimes still run.
        registration_task_ = {};
        accept_task_ = {};
        host_endpoint_.reset();
        server_.reset();
        for (auto* runtime : {&viewer_, &host_, &internet_}) {
            if (*runtime) {
                (*runtime)->shutdown();
            }
        }
    }

    // The host registers from behind its router and keeps answering the server.
    void register_host() {
        Result<std::shared_ptr<quorvane::net::SocketEndpoint>> endpoint = fail("not opened");
        network_->within(NetSpot::host, [&] {
            endpoint = quorvane::net::open_host_endpoint(host_->executor(), 0, false);
        });
        ASSERT_TRUE(endpoint) << endpoint.error().full();
        host_endpoint_ = std::move(*endpoint);
        const uint16_t port = host_endpoint_->local_addr()->port();
        std::array<uint8_t, 32> seed{};
        seed.fill(7);
        auto key = std::make_shared<const quorvane::net::DeviceKey>(
            quorvane::net::DeviceKey::from_seed(seed));
        const SocketAddress home(NatNetwork::home_address(NetSpot::host), port);
        auto registration = host_->block_on(quorvane::net::rendezvous::rv_prove_registration(
            *host_endpoint_, key, server_address_, {home}));
        ASSERT_TRUE(registration) << registration.error().full();
        // The server sees the host under its router's address.
        EXPECT_EQ(registration->public_addr.address(),
                  asio::ip::address(NatNetwork::router_address(NetSpot::host)));
        host_id_ = registration->id;
        registration_task_ = host_->spawn(quorvane::net::rendezvous::run_server_connection(
            std::move(*registration), host_endpoint_));
        accept_task_ = host_->spawn(keep_viewers(host_endpoint_));
    }

    // The viewer looks the host up by ID from a fresh endpoint behind its router.
    Result<LocatedHost> locate(LocateLimits limits) {
        Result<quorvane::net::SocketEndpoint> endpoint = fail("not opened");
        network_->within(NetSpot::viewer, [&] {
            endpoint = quorvane::net::bind_endpoint(viewer_->executor(), false);
        });
        if (!endpoint) {
            return fail(std::move(endpoint).error());
        }
        LocateSettings settings;
        settings.anchors = ca_.pem;
        settings.limits = limits;
        settings.pool = [](const SocketAddress& server) {
            return std::vector<SocketAddress>{server};
        };
        return viewer_->block_on(
            locate_host(std::make_shared<quorvane::net::SocketEndpoint>(std::move(*endpoint)),
                        server_address_, std::nullopt, host_id_, true, settings));
    }

    std::unique_ptr<NatNetwork> network_;
    quorvane::net::test::TestCa ca_;
    quorvane::test::TempDir anchors_dir_;
    std::optional<quorvane::test::ScopedEnv> anchors_env_;
    // One runtime per side, its threads made inside that side's namespace.
    std::optional<Runtime> internet_;
    std::optional<Runtime> host_;
    std::optional<Runtime> viewer_;
    std::unique_ptr<quorvane::net::test::FakeIdServer> server_;
    SocketAddress server_address_;
    std::shared_ptr<quorvane::net::SocketEndpoint> host_endpoint_;
    uint64_t host_id_ = 0;
    TaskHandle<Error> registration_task_;
    TaskHandle<void> accept_task_;
};

TEST_F(RendezvousNatTest, ViewerReachesTheHostByIdThroughAPunchedHole) {
    const uint64_t direct_before = network_->direct_packets();
    LocateLimits limits;
    // The host's punching and the viewer's first dial may cross on the way, and the dial is
    // then sent again only after a while: the relayed dial waits long enough not to overtake.
    limits.relay_delay = 60s;
    auto located = locate(limits);
    ASSERT_TRUE(located) << located.error().full();
    const auto* direct = std::get_if<RouteTarget::Direct>(&located->route.value);
    ASSERT_NE(direct, nullptr) << describe_route_target(located->route);
    EXPECT_EQ(direct->address.address(),
              asio::ip::address(NatNetwork::router_address(NetSpot::host)));
    EXPECT_GT(network_->direct_packets(), direct_before);
    EXPECT_EQ(server_->relayed(), 0u);
}

TEST_F(RendezvousNatTest, ViewerReachesTheHostThroughTheRelayWhenPunchingIsImpossible) {
    network_->set_direct_path_blocked(true);
    const uint64_t direct_before = network_->direct_packets();
    auto located = locate(LocateLimits{});
    ASSERT_TRUE(located) << located.error().full();
    EXPECT_EQ(located->route, RouteTarget{RouteTarget::ViaServer{}})
        << describe_route_target(located->route);
    EXPECT_GT(server_->relayed(), 0u);
    EXPECT_EQ(network_->direct_packets(), direct_before);
}

}  // namespace
}  // namespace quorvane::net::rendezvous
