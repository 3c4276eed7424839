// Backup registrations on the relay servers a pool's primary server names, and the routes the
// host announces to the primary.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "common/runtime/task.h"
#include "id_server_fixture.h"
#include "net/rendezvous/pool.h"
#include "support/proto/proto_print.h"

namespace quorvane::net::rendezvous {
namespace {

using namespace std::chrono_literals;
using quorvane::LogLevel;
using quorvane::proto::RelayRoute;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;
using test::client_kind;

class RendezvousPoolTest : public test::HostRegistrationTest {
  protected:
    void SetUp() override {
        HostRegistrationTest::SetUp();
        limits_.relay_servers_period = 300ms;
        limits_.first_pause = 100ms;
        limits_.whole_proof = 2s;
    }
    quorvane::TaskHandle<Error> supervise() {
        auto primary = runtime_.block_on(
            rv_prove_registration(*endpoint_, key_, server_->udp_address(), {}, limits_));
        EXPECT_TRUE(primary);
        return runtime_.spawn(run_pool_supervisor(std::move(*primary), endpoint_, key_, limits_));
    }
    // The routes of the last announcement the primary received.
    std::optional<std::vector<RelayRoute>> last_announced() {
        const auto all = server_->received(client_kind<RvClientMessage::AnnounceRoutes>());
        if (all.empty()) {
            return std::nullopt;
        }
        return std::get<RvClientMessage::AnnounceRoutes>(all.back().value).routes;
    }
};

TEST_F(RendezvousPoolTest, BackupsFollowTheRelayListAndTheirRoutesAreAnnounced) {
    auto first =
        start_server({.address = asio::ip::make_address_v4("127.0.0.2"), .first_id = 200000001});
    auto second =
        start_server({.address = asio::ip::make_address_v4("127.0.0.3"), .first_id = 300000001});
    ASSERT_TRUE(first && second);
    // The primary itself and a relay listed twice are started once each.
    server_->set_relay_servers({server_->udp_address(), first->udp_address(), second->udp_address(),
                                first->udp_address()});
    auto supervisor = supervise();
    const std::vector<RelayRoute> both{{first->udp_address(), 200000001},
                                       {second->udp_address(), 300000001}};
    auto same_routes = [](std::vector<RelayRoute> a, std::vector<RelayRoute> b) {
        auto order = [](const RelayRoute& x, const RelayRoute& y) { return x.id < y.id; };
        std::sort(a.begin(), a.end(), order);
        std::sort(b.begin(), b.end(), order);
        return a == b;
    };
    ASSERT_TRUE(eventually([&] {
        auto routes = last_announced();
        return routes && same_routes(*routes, both);
    }));
    EXPECT_EQ(first->registered_ids(), std::vector<uint64_t>{200000001});
    EXPECT_TRUE(server_->registered_ids() == std::vector<uint64_t>{123456789});
    EXPECT_TRUE(logged(
        LogLevel::Info, kPoolLogTarget,
        fmt::format("резервный сервер {}: зарегистрирован, TCP=false", first->udp_address())));

    // A relay that leaves the list is let go; its registration is closed.
    server_->set_relay_servers({second->udp_address()});
    ASSERT_TRUE(eventually([&] {
        auto routes = last_announced();
        return routes && *routes == std::vector<RelayRoute>{{second->udp_address(), 300000001}};
    }));
    EXPECT_TRUE(eventually([&] {
        for (const auto& closed : first->closed()) {
            if (closed.reason == "другая сторона завершила соединение (registration stopped)") {
                return true;
            }
        }
        return false;
    }));
    // A relay that loses the registration is registered on again.
    second->drop_registrations();
    EXPECT_TRUE(eventually([&] {
        return second->received(client_kind<RvClientMessage::Register>()).size() >= 2 &&
               second->online(300000001);
    }));

    // An empty list stops every backup and announces no route.
    server_->set_relay_servers({});
    EXPECT_TRUE(eventually([&] {
        auto routes = last_announced();
        return routes && routes->empty();
    }));

    // The primary's end ends the supervisor with that error.
    server_->drop_registrations("maintenance");
    auto ended = supervisor.blocking_join();
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->full().find("maintenance"), std::string::npos) << ended->full();
}

TEST_F(RendezvousPoolTest, ServerWithoutRoutesGetsThePlainLoop) {
    server_.reset();
    server_ = start_server({.routes = false});
    server_->set_relay_servers({SocketAddress(asio::ip::make_address("127.0.0.2"), 1)});
    auto supervisor = supervise();
    ASSERT_TRUE(eventually(
        [&] { return !server_->received(client_kind<RvClientMessage::GetRoutes>()).empty(); }));
    // The loop answers the server all the same.
    ASSERT_TRUE(server_->push(
        123456789,
        RvServerMessage::Incoming{3, SocketAddress(asio::ip::make_address("241.0.0.1"), 1), 1}));
    ASSERT_TRUE(eventually(
        [&] { return !server_->received(client_kind<RvClientMessage::Accept>()).empty(); }));
    EXPECT_TRUE(server_->received(client_kind<RvClientMessage::GetRelayServers>()).empty());
}

}  // namespace
}  // namespace quorvane::net::rendezvous
