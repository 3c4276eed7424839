// Keeping a host registered on one ID server: events to the driver, routes announced to the
// server, the status check, time limits on the proof, and release.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "id_server_fixture.h"
#include "net/rendezvous/register_host.h"
#include "support/proto/proto_print.h"

namespace quorvane::net::rendezvous {
namespace {

using namespace std::chrono_literals;
using quorvane::LogLevel;
using quorvane::proto::RelayRoute;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;
using test::client_kind;

class RendezvousRegisterHostTest : public test::HostRegistrationTest {
  protected:
    void SetUp() override {
        HostRegistrationTest::SetUp();
        // Generous: a proof that is answered must not run out on a slow (sanitized) build.
        limits_.whole_proof = 10s;
        limits_.status_period = 200ms;
        limits_.first_pause = 100ms;
        limits_.registration_pause_cap = 400ms;
    }

    void start(SocketAddress server) {
        auto [sender, receiver] = quorvane::make_unbounded_channel<RegistrationEvent>();
        events_ = std::move(receiver);
        auto [routes_sender, routes_receiver] = quorvane::make_watch<RelayRoutes>({});
        routes_ = std::move(routes_sender);
        task_ = runtime_.spawn(register_host(server, endpoint_, key_, std::move(sender),
                                             std::move(routes_receiver), nullptr, limits_));
    }
    RegistrationEvent next_event() {
        auto event = runtime_.block_on(quorvane::with_timeout(events_.recv(), 30s));
        EXPECT_TRUE(event);
        return event ? *event : RegistrationEvent{};
    }
    std::vector<RvClientMessage> announced() {
        return server_->received(client_kind<RvClientMessage::AnnounceRoutes>());
    }
    static RvClientMessage announcement(std::vector<RelayRoute> routes) {
        return RvClientMessage::AnnounceRoutes{std::move(routes)};
    }

    quorvane::Receiver<RegistrationEvent> events_;
    quorvane::WatchSender<RelayRoutes> routes_;
    quorvane::TaskHandle<void> task_;
};

TEST_F(RendezvousRegisterHostTest, AnnouncesTheOtherServersRegistrationsAndStopsWithItsDriver) {
    const RelayRoute own{server_->udp_address(), 123456789};
    const RelayRoute other{SocketAddress(asio::ip::make_address("127.0.0.9"), 26661), 555000111};
    start(server_->udp_address());
    EXPECT_EQ(next_event(), (RegistrationEvent{server_->udp_address(), 123456789, false}));
    EXPECT_TRUE(
        logged(LogLevel::Info, kRegistrationLogTarget,
               fmt::format("сервер {}: регистрация 123456789 готова", server_->udp_address())));
    // Right after registering: the current (empty) list.
    ASSERT_TRUE(eventually([&] { return announced().size() == 1; }));
    EXPECT_EQ(announced()[0], announcement({}));
    // A new list is announced less this server's own entry.
    ASSERT_TRUE(routes_.send({own, other}));
    ASSERT_TRUE(eventually([&] { return announced().size() == 2; }));
    EXPECT_EQ(announced()[1], announcement({other}));

    // The driver goes: the phase ends without a warning, the loss is reported and the task
    // registers again.
    routes_ = {};
    EXPECT_EQ(next_event(), (RegistrationEvent{server_->udp_address(), std::nullopt, false}));
    EXPECT_EQ(next_event(), (RegistrationEvent{server_->udp_address(), 123456789, false}));
    EXPECT_FALSE(logged(LogLevel::Warn, kRegistrationLogTarget, "сервер"));

    // Released, the task closes its registration.
    task_ = {};
    EXPECT_TRUE(eventually([&] {
        for (const auto& closed : server_->closed()) {
            if (closed.reason == "другая сторона завершила соединение (registration stopped)") {
                return true;
            }
        }
        return false;
    }));
}

TEST_F(RendezvousRegisterHostTest, AServerThatLostTheRegistrationIsNoticedAndRegisteredAgain) {
    start(server_->udp_address());
    const auto first = next_event();
    ASSERT_TRUE(first.id);
    server_->forget(*first.id);
    EXPECT_EQ(next_event(), (RegistrationEvent{server_->udp_address(), std::nullopt, false}));
    EXPECT_TRUE(logged(LogLevel::Warn, kRegistrationLogTarget,
                       fmt::format("сервер {}: сервер потерял регистрацию; другие регистрации "
                                   "продолжают работать",
                                   server_->udp_address())));
    EXPECT_EQ(next_event().id, first.id);
    EXPECT_TRUE(server_->online(*first.id));
}

TEST_F(RendezvousRegisterHostTest, ServerWithoutRoutesIsNeverToldAny) {
    server_.reset();
    server_ = start_server({.routes = false});
    start(server_->udp_address());
    ASSERT_TRUE(next_event().id);
    ASSERT_TRUE(
        routes_.send({RelayRoute{SocketAddress(asio::ip::make_address("127.0.0.9"), 1), 5}}));
    // Both later questions (routes, then status) have come and gone meanwhile.
    ASSERT_TRUE(eventually(
        [&] { return server_->received(client_kind<RvClientMessage::GetStatus>()).size() >= 2; }));
    EXPECT_TRUE(announced().empty());
    EXPECT_TRUE(server_->received(client_kind<RvClientMessage::GetWakeSupport>()).empty());
}

TEST_F(RendezvousRegisterHostTest, UnansweredProofsTimeOutAndAreRetried) {
    server_->script(client_kind<RvClientMessage::Register>(), test::ConnectionScript::Silence);
    limits_.whole_proof = 1s;
    start(server_->udp_address());
    // Every attempt ends without an ID; on a slow machine one may run out before its proof
    // reaches the server, so the attempts go on until three proofs have arrived.
    const auto registers = [&] {
        return server_->received(client_kind<RvClientMessage::Register>()).size();
    };
    for (int attempt = 0; attempt < 20 && registers() < 3; ++attempt) {
        EXPECT_EQ(next_event(), (RegistrationEvent{server_->udp_address(), std::nullopt, false}));
    }
    EXPECT_TRUE(logged(LogLevel::Debug, kRegistrationLogTarget,
                       fmt::format("сервер {}: таймаут регистрации", server_->udp_address())));
    EXPECT_GE(registers(), 3u);
}

TEST_F(RendezvousRegisterHostTest, EventsNobodyReadsAreDropped) {
    start(server_->udp_address());
    events_ = {};
    ASSERT_TRUE(eventually([&] { return server_->online(123456789); }));
    server_->forget(123456789);
    // The task goes on registering although nobody hears of it.
    EXPECT_TRUE(eventually([&] { return server_->online(123456789); }));
}

}  // namespace
}  // namespace quorvane::net::rendezvous
