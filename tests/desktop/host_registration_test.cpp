// The host registration driver against fake ID servers: what the host's status shows on the
// plain road and on the built-in road, the issued-ID hook, and the texts of failures.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/runtime.h"
#include "common/runtime/task.h"
#include "desktop/host/host_mode.h"
#include "desktop/host/registration_loop.h"
#include "net/device_key.h"
#include "support/net/fake_id_server.h"
#include "support/net/id_server_anchors.h"
#include "support/proto/proto_print.h"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using quorvane::net::test::client_kind;
using quorvane::net::test::ConnectionScript;
using quorvane::net::test::eventually;
using quorvane::net::test::FakeIdServer;
using quorvane::proto::RelayRoute;
using quorvane::proto::RvClientMessage;

// Runs one registration loop against fake servers in this process. start_server() and drive() set
// the scene, and the tests then read the outcome from two places: the status in state_, and the
// IDs the hook has put into issued_. The loop works on the runtime's threads while the test thread
// polls, so both are read under a lock. Members are destroyed in reverse order, so driver_ goes
// before what its hook uses, and runtime_ goes last.
class HostRegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ca = quorvane::net::test::make_test_ca("Quorvane test ID servers");
        ASSERT_TRUE(ca);
        ca_ = std::move(*ca);
        anchors_ = std::make_unique<quorvane::net::test::IdServerAnchors>(ca_);
        auto endpoint = quorvane::net::bind_endpoint(runtime_.executor(), false);
        ASSERT_TRUE(endpoint);
        endpoint_ = std::make_shared<quorvane::net::SocketEndpoint>(std::move(*endpoint));
        state_ = command_line_host_state("secret", CaptureSettings{});
        // These limits stay at a second or less because the tests wait for real timeouts and
        // repeated attempts.
        limits_.whole_proof = 1s;
        limits_.first_pause = 100ms;
        limits_.driver_pause_cap = 400ms;
        limits_.registration_pause_cap = 400ms;
        limits_.status_period = 300ms;
    }

    // Uses EXPECT_TRUE because gtest's ASSERT macros return nothing, which a function with a
    // result cannot do. A failed start is recorded with its error text and yields null.
    std::unique_ptr<FakeIdServer> start_server(
        quorvane::net::test::FakeIdServerOptions options = {}) {
        auto server = FakeIdServer::start(runtime_.executor(), ca_, options);
        EXPECT_TRUE(server) << server.error().full();
        return server ? std::move(*server) : nullptr;
    }
    // Assigning driver_ replaces the handle of an earlier loop. A failed ASSERT_TRUE here leaves
    // only this function, not the test that called it.
    void drive(std::string server) {
        auto key = quorvane::net::load_device_key();
        ASSERT_TRUE(key);
        IssuedIdHook hook = [this](uint64_t id) {
            std::lock_guard lock(mutex_);
            issued_.push_back(id);
        };
        driver_ = runtime_.spawn(host_registration_loop(std::move(server), endpoint_, state_,
                                                        std::move(*key), hook, limits_));
    }
    // Copies the status, so the lock is held for this one statement and callers compare their own
    // snapshot.
    HostDisplayStatus status() { return *state_->status.lock(); }
    // Each poll takes one snapshot, so the ID and the registration must match at the same moment,
    // not one after the other.
    bool shows(std::optional<uint64_t> id, RegistrationState registration) {
        return eventually([&] {
            const auto now = status();
            return now.id == id && now.registration == registration;
        });
    }
    bool shows_offline_starting_with(std::string_view text) {
        return eventually([&] {
            const auto now = status();
            const auto* offline = std::get_if<RegistrationState::Offline>(&now.registration.state);
            return offline && offline->text.starts_with(text);
        });
    }
    std::vector<uint64_t> issued() {
        std::lock_guard lock(mutex_);
        return issued_;
    }
    static RegistrationState online(bool via_tcp = false) {
        return RegistrationState{RegistrationState::Online{via_tcp}};
    }

    Runtime runtime_{RuntimeFlavor::MultiThread, 4};
    quorvane::net::test::TestCa ca_;
    std::unique_ptr<quorvane::net::test::IdServerAnchors> anchors_;
    std::shared_ptr<quorvane::net::SocketEndpoint> endpoint_;
    std::shared_ptr<HostState> state_;
    quorvane::net::rendezvous::RendezvousLimits limits_;
    // Guards issued_, which the hook fills from the loop's side while the test reads it.
    std::mutex mutex_;
    std::vector<uint64_t> issued_;
    TaskHandle<void> driver_;
};

TEST_F(HostRegistrationTest, PlainRoadShowsTheIdAndRegistersAgainAfterALoss) {
    auto server = start_server();
    drive(fmt::format("{}", server->udp_address()));
    ASSERT_TRUE(shows(123456789, online()));
    EXPECT_EQ(issued(), std::vector<uint64_t>{123456789});

    // The server restarts: the host shows the loss with the ID still there, then registers
    // again on the server that takes the old port.
    const auto port = server->udp_address().port();
    server.reset();
    EXPECT_TRUE(shows_offline_starting_with(""));
    EXPECT_EQ(status().id, 123456789u);
    // The loop still holds the old address, so the new server has to take the same port to be
    // found.
    server = start_server({.port = port});
    ASSERT_TRUE(shows(123456789, online()));
    // On this road the hook runs for each registration, even when the ID is the same as before.
    EXPECT_EQ(issued(), (std::vector<uint64_t>{123456789, 123456789}));
}

TEST_F(HostRegistrationTest, PlainRoadFailureTexts) {
    // A name that does not resolve.
    drive("nowhere.invalid");
    EXPECT_TRUE(shows_offline_starting_with("не найден сервер «nowhere.invalid»"));
    // Both loops report into the same state_, so the first is let go before the second starts.
    driver_ = {};

    // A server that accepts the connection and never answers the proof.
    auto server = start_server();
    // Set before the loop starts, so that its very first Register already meets silence.
    server->script(client_kind<RvClientMessage::Register>(), ConnectionScript::Silence);
    drive(fmt::format("{}", server->udp_address()));
    EXPECT_TRUE(shows_offline_starting_with("таймаут регистрации"));
    // A second Register shows that the loop tries again after the timeout instead of giving up.
    EXPECT_TRUE(eventually(
        [&] { return server->received(client_kind<RvClientMessage::Register>()).size() >= 2; }));
    EXPECT_FALSE(status().id);
    EXPECT_TRUE(issued().empty());
}

// The two servers issue IDs from different ranges, so an ID alone tells which server it came from:
// 200000001 is the first's, 300000001 the second's.
TEST_F(HostRegistrationTest, BuiltInRoadRegistersOnBothServersAndShowsTheConfiguredOnesId) {
    auto first =
        start_server({.address = asio::ip::make_address_v4("127.0.0.2"), .first_id = 200000001});
    auto second =
        start_server({.address = asio::ip::make_address_v4("127.0.0.3"), .first_id = 300000001});
    quorvane::test::ScopedEnv builtin(
        "QUORVANE_TEST_ID_SERVERS",
        fmt::format("{},{}", first->udp_address(), second->udp_address()));
    // The configured server is the second in the list, so showing the ID of whichever comes first
    // would not pass.
    drive(fmt::format("{}", second->udp_address()));
    ASSERT_TRUE(shows(300000001, online()));
    // The other server's ID may have been shown (and issued) first, should it have answered
    // first; the configured server's ID replaces it.
    const std::vector<uint64_t> issued_before = issued();
    // Has to stop the test, since back() on an empty vector is undefined. The list may be
    // {300000001} or {200000001, 300000001}.
    ASSERT_FALSE(issued_before.empty());
    EXPECT_EQ(issued_before.back(), 300000001u);
    // Each server is told the other's registration.
    auto told = [](FakeIdServer& server, const RelayRoute& route) {
        // Only the latest announcement counts, as earlier ones may predate the other server's
        // registration. It must hold exactly this one route.
        return eventually([&] {
            const auto all = server.received(client_kind<RvClientMessage::AnnounceRoutes>());
            return !all.empty() &&
                   std::get<RvClientMessage::AnnounceRoutes>(all.back().value).routes ==
                       std::vector<RelayRoute>{route};
        });
    };
    EXPECT_TRUE(told(*first, {second->udp_address(), 300000001}));
    EXPECT_TRUE(told(*second, {first->udp_address(), 200000001}));

    // The configured server goes: the ID shown stays, and the hook does not run again.
    const auto port = second->udp_address().port();
    second.reset();
    // The empty route list proves that the loop has noticed the loss. Without this wait the next
    // check could pass on the status from before it.
    EXPECT_TRUE(eventually([&] {
        const auto all = first->received(client_kind<RvClientMessage::AnnounceRoutes>());
        return !all.empty() &&
               std::get<RvClientMessage::AnnounceRoutes>(all.back().value).routes.empty();
    }));
    // The server still up issued 200000001, yet the shown ID does not switch to it.
    EXPECT_TRUE(shows(300000001, online()));
    // The last one goes too: no servers, the ID still shown.
    first.reset();
    EXPECT_TRUE(shows(300000001,
                      RegistrationState{RegistrationState::Offline{std::string(kNoServersText)}}));
    // Neither loss added a call to the hook.
    EXPECT_EQ(issued(), issued_before);
    // Back again.
    second = start_server(
        {.address = asio::ip::make_address_v4("127.0.0.3"), .port = port, .first_id = 300000001});
    // The same address, port and first ID bring the host back online under the ID it kept showing.
    EXPECT_TRUE(shows(300000001, online()));
}

}  // namespace
}  // namespace quorvane::host
