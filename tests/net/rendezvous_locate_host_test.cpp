// Locating a host by ID: the order of the candidate servers, one attempt's conversation with
// its server (scripted on the fake ID server), its dials, and what each failure reads.
#include <gtest/gtest.h>

#include <atomic>

#include <asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "id_server_fixture.h"
#include "net/device_key.h"
#include "net/rendezvous/endpoint_exchange.h"
#include "net/rendezvous/locate_host.h"
#include "net/rendezvous/probe_host_routes.h"
#include "net/rendezvous/registration.h"
#include "net/rendezvous/server_connection.h"
#include "proto/frames.h"

namespace quorvane::net::rendezvous {
namespace {

using namespace std::chrono_literals;
using quorvane::net::Connection;
using quorvane::net::SocketAddress;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;

SocketAddress server(int last_octet) {
    return SocketAddress(asio::ip::make_address_v4(fmt::format("127.0.0.{}", last_octet)), 26661);
}

// A pool server that was not measured takes the third argument, 111, as its second field and
// kUnmeasuredRtt as its round trip; one that was measured keeps its measured entry and is not
// listed twice. In the last case server(10) has the best round trip, 9'000 against 40'000, yet
// being the last relay it goes behind even the unmeasured server(2).
TEST(LocateCandidates, MeasuredRoutesFirstThenThePoolThenTheLastRelay) {
    const std::vector<MeasuredRoute> measured{{server(10), 700, 9'000}, {server(1), 111, 40'000}};
    struct Case {
        const char* what;
        std::vector<MeasuredRoute> measured;
        std::vector<SocketAddress> pool;
        std::optional<SocketAddress> last_relay;
        std::vector<MeasuredRoute> expected;
    };
    const Case cases[] = {
        {"nothing measured, one server",
         {},
         {server(1)},
         std::nullopt,
         {{server(1), 111, kUnmeasuredRtt}}},
        {"pool servers not measured are appended",
         measured,
         {server(2), server(1)},
         std::nullopt,
         {{server(10), 700, 9'000}, {server(1), 111, 40'000}, {server(2), 111, kUnmeasuredRtt}}},
        {"the last relay goes last even when fastest",
         measured,
         {server(1), server(2)},
         server(10),
         {{server(1), 111, 40'000}, {server(2), 111, kUnmeasuredRtt}, {server(10), 700, 9'000}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order_candidates(c.measured, c.pool, 111, c.last_relay), c.expected) << c.what;
    }
}

// What the scripted server does after reading `Connect`.
struct Script {
    // Nothing: it stays silent.
    std::optional<RvServerMessage> answer;
    // A frame that holds no message, written instead.
    std::optional<std::vector<uint8_t>> junk;
};

// Joins three parties on one runtime: a host endpoint accepting viewers, a viewer endpoint that
// runs the search, and a fake server whose side is played by serve(). A test first sets the
// script, then calls locate(), and afterwards reads what the server saw from Seen and how many
// viewers reached the host from accepted_.
class LocateHostTest : public quorvane::net::test::IdServerTest {
  protected:
    // The test holds the server's side of the conversation itself.
    quorvane::net::test::FakeIdServerOptions server_options() const override {
        quorvane::net::test::FakeIdServerOptions options;
        options.raw = true;
        return options;
    }
    void SetUp() override {
        // The base fixture goes first, because the steps below use its runtime and its CA.
        IdServerTest::SetUp();
        open_host(false);
        open_viewer(false);
        settings_.anchors = ca_.pem;
        settings_.limits.connect.udp_attempt = 5s;
    }
    void TearDown() override {
        // Replacing a handle with an empty one drops its task. This happens here, before the
        // fixture's members are destroyed, because serve() holds only a reference to its server's
        // endpoint.
        second_task_ = {};
        server_task_ = {};
        registration_task_ = {};
        host_task_ = {};
    }

    // A host endpoint that takes every viewer connection that reaches it.
    void open_host(bool tcp_only) {
        // Tests call this again to get a TCP-only host, so the accept loop of the previous
        // endpoint is dropped before host_ is replaced.
        host_task_ = {};
        auto host = quorvane::net::open_host_endpoint(runtime_.executor(), 0, tcp_only);
        ASSERT_TRUE(host) << host.error().full();
        host_ = std::move(*host);
        auto port = host_->local_addr();
        ASSERT_TRUE(port);
        // Port 0 lets the system choose a port, so the real one is read back from the endpoint and
        // combined with loopback to form an address the viewer can dial.
        host_address_ = SocketAddress(asio::ip::address_v4::loopback(), port->port());
        host_task_ = runtime_.spawn(accept_viewers(host_, accepted_));
    }
    // Replaces the viewer for later searches. A search already given the old endpoint keeps its
    // own shared pointer to it.
    void open_viewer(bool tcp_only) {
        auto viewer = quorvane::net::bind_endpoint(runtime_.executor(), false);
        ASSERT_TRUE(viewer) << viewer.error().full();
        viewer->tcp_only = tcp_only;
        viewer_ = std::make_shared<quorvane::net::SocketEndpoint>(std::move(*viewer));
    }

    static asio::awaitable<void> accept_viewers(std::shared_ptr<quorvane::net::SocketEndpoint> host,
                                                std::shared_ptr<std::atomic<int>> accepted) {
        // Holds every accepted connection until the task ends, so that none is released while a
        // test is still looking at the result.
        std::vector<Connection> kept;
        while (true) {
            auto connection = co_await host->endpoint.accept();
            // A failed accept ends the loop, and with it the task.
            if (!connection) {
                co_return;
            }
            ++*accepted;
            kept.push_back(std::move(*connection));
        }
    }

    // Written by the server task and read by the test thread, hence the mutex. Both fields start
    // empty: request is filled before any answer is written, closed only once the connection has
    // ended, so a test can wait on either as a sign of progress.
    struct Seen {
        std::mutex mutex;
        std::optional<RvClientMessage> request;
        std::optional<std::string> closed;
    };

    // The fake server answers one `Connect`, then watches how the connection ends.
    static asio::awaitable<void> serve(quorvane::net::SocketEndpoint& quic, Script script,
                                       std::shared_ptr<Seen> seen) {
        // Serves exactly one connection and one request. Any early return leaves the remaining
        // fields of Seen empty, which a waiting test sees as a condition that never becomes true.
        auto connection = co_await quic.endpoint.accept();
        if (!connection) {
            co_return;
        }
        auto stream = co_await connection->accept_bi();
        if (!stream) {
            co_return;
        }
        auto request = co_await quorvane::proto::read_rv_client_message(*stream);
        if (!request) {
            co_return;
        }
        {
            // The inner scope frees the mutex before the next co_await. Held across a suspension,
            // it would block the test thread and might be unlocked on a different thread.
            std::lock_guard lock(seen->mutex);
            seen->request = *request;
        }
        // With neither an answer nor junk, nothing is written and the coroutine goes straight to
        // waiting for the close; that is the silent server. Write results are ignored because the
        // viewer may already have gone.
        if (script.answer) {
            (void)co_await quorvane::proto::write_rv_server_message(*stream, *script.answer);
        } else if (script.junk) {
            (void)co_await quorvane::proto::write_frame(*stream, *script.junk);
        }
        // The stream is still a local of this coroutine, so it stays alive during the wait and the
        // end of the connection comes from the viewer's side.
        const Error closed = co_await connection->closed();
        std::lock_guard lock(seen->mutex);
        seen->closed = closed.full();
    }

    // Each script serves a single connection, so a test that locates repeatedly calls this before
    // every locate(). The returned Seen is new each time and holds nothing from earlier attempts.
    std::shared_ptr<Seen> script(Script script) {
        auto seen = std::make_shared<Seen>();
        server_task_ = runtime_.spawn(serve(server_->quic(), std::move(script), seen));
        return seen;
    }
    // A second scripted server on another loopback address.
    std::shared_ptr<Seen> script_second(Script script) {
        // Starting from server_options() makes the second server raw as well, leaving its
        // conversation to serve().
        auto options = server_options();
        options.address = asio::ip::make_address_v4("127.0.0.2");
        second_ = start_server(options);
        auto seen = std::make_shared<Seen>();
        // If the server did not start, the returned Seen simply stays empty, so the caller has to
        // check second_ itself.
        if (second_) {
            second_task_ = runtime_.spawn(serve(second_->quic(), std::move(script), seen));
        }
        return seen;
    }

    // Blocks the test thread while the scripted server and the host run as tasks of the same
    // runtime. The host ID is fixed, as the scripted server answers without looking at it.
    Result<LocatedHost> locate(bool allow_direct = true) {
        return runtime_.block_on(locate_host(viewer_, server_->udp_address(), std::nullopt,
                                             123456789, allow_direct, settings_));
    }

    std::shared_ptr<quorvane::net::SocketEndpoint> host_;
    SocketAddress host_address_;
    // Shared with the accept task and atomic, because the test reads it while that task may be
    // counting. Reopening the host does not reset it.
    std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
    TaskHandle<void> host_task_;
    TaskHandle<void> server_task_;
    TaskHandle<Error> registration_task_;
    std::unique_ptr<quorvane::net::test::FakeIdServer> second_;
    TaskHandle<void> second_task_;
    std::shared_ptr<quorvane::net::SocketEndpoint> viewer_;
    // Tests adjust this before they locate; gtest builds a new fixture for each test, so no change
    // carries over.
    LocateSettings settings_;
};

TEST_F(LocateHostTest, TheServersTargetIsDialledDirectlyAndTheLinkClosesWithTheViewer) {
    auto seen = script({RvServerMessage{RvServerMessage::Target{{host_address_}, 7}}});
    auto located = locate();
    ASSERT_TRUE(located) << located.error().full();
    EXPECT_EQ(located->route, (RouteTarget{RouteTarget::Direct{host_address_}}));
    EXPECT_EQ(located->link.server(), server_->udp_address());
    // The host counts the viewer in its own task, possibly after locate() has returned, so the
    // count is polled.
    EXPECT_TRUE(eventually([&] { return accepted_->load() == 1; }));
    {
        // The lock has to end with this block: the polling below takes the same non-recursive
        // mutex on this thread and would deadlock.
        std::lock_guard lock(seen->mutex);
        ASSERT_TRUE(seen->request);
        EXPECT_EQ(*seen->request, (RvClientMessage{RvClientMessage::Connect{2, 123456789}}));
    }
    EXPECT_TRUE(logged(
        LogLevel::Info, "quorvane_net::rendezvous::pool",
        fmt::format("выбран сервер {} (напрямую ({}))", server_->udp_address(), host_address_)));
    // Overwriting the result with an error destroys the LocatedHost and the link inside it. The
    // server's connection is expected to end only through that, with the viewer's own reason.
    located = fail("released");
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(seen->mutex);
        return seen->closed.has_value();
    }));
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->closed, "другая сторона завершила соединение (viewer stopped)");
}

TEST_F(LocateHostTest, AnAttemptFailsWithTheServersWords) {
    struct Case {
        const char* what;
        std::optional<RvServerMessage> answer;
        // Only the beginning of the message is compared, since the text for an unexpected answer
        // goes on after the colon. The empty text for junk therefore matches any message.
        std::string error;
    };
    const Case cases[] = {
        {"error", RvServerMessage{RvServerMessage::Error{"компьютер не зарегистрирован"}},
         "компьютер не зарегистрирован"},
        {"unexpected", RvServerMessage{RvServerMessage::Status{}}, "неожиданный ответ сервера: "},
        {"silence", std::nullopt, "сервер не ответил"},
        {"junk", std::nullopt, ""},
    };
    // Bounds the silent case, which would otherwise last for the default answer limit.
    settings_.limits.server_answer = 300ms;
    for (const auto& c : cases) {
        Script scripted{c.answer};
        // Silence and junk both carry no answer, so the label is what tells them apart here.
        if (std::string_view(c.what) == "junk") {
            scripted.junk = std::vector<uint8_t>{0xff, 0xff, 0xff, 0x01};
        }
        script(std::move(scripted));
        auto located = locate();
        ASSERT_FALSE(located) << c.what;
        EXPECT_TRUE(located.error().message().starts_with(c.error)) << located.error().message();
        EXPECT_TRUE(logged(LogLevel::Warn, "quorvane_net::rendezvous::pool",
                           fmt::format("сервер {}: {}", server_->udp_address(), c.error)))
            << c.what;
    }
}

TEST_F(LocateHostTest, AServerThatRefusesLeavesTheNextOneToFindTheHost) {
    script({RvServerMessage{RvServerMessage::Error{"нет такого компьютера"}}});
    script_second({RvServerMessage{RvServerMessage::Target{{host_address_}, 3}}});
    ASSERT_NE(second_, nullptr);
    // The refusing server stands first, so success proves that the search went on to the second
    // one.
    const std::vector<SocketAddress> pool{server_->udp_address(), second_->udp_address()};
    // The lambda owns a copy of the list and returns it whatever server it is asked about.
    settings_.pool = [pool](const SocketAddress&) { return pool; };
    auto located = locate();
    ASSERT_TRUE(located) << located.error().full();
    EXPECT_EQ(located->link.server(), second_->udp_address());
    EXPECT_TRUE(logged(LogLevel::Warn, "quorvane_net::rendezvous::pool",
                       fmt::format("сервер {}: нет такого компьютера; пробую следующий маршрут",
                                   server_->udp_address())));
}

TEST_F(LocateHostTest, DroppingTheSearchReleasesItsConversationWithTheServer) {
    // With no answer the search stays in the middle of its conversation, which is the state that
    // has to be released.
    auto seen = script({std::nullopt});
    auto search = runtime_.spawn(
        locate_host(viewer_, server_->udp_address(), std::nullopt, 123456789, true, settings_));
    // Until the request has arrived there may be no connection for the server to see closing, and
    // the last wait could then never succeed.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(seen->mutex);
        return seen->request.has_value();
    }));
    // Dropping the handle is enough to cancel the search; nothing calls abort() here.
    search = {};
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(seen->mutex);
        return seen->closed.has_value();
    }));
}

TEST_F(LocateHostTest, AHostThatAnswersOnNoPathIsNotAnswering) {
    // The fake server relays nothing, so the relayed dial never completes.
    settings_.limits.dial_wait = 500ms;
    // The server does name a reachable address for the host, so the zero count below shows that
    // the viewer left it alone, not that it had none to dial.
    script({RvServerMessage{RvServerMessage::Target{{host_address_}, 7}}});
    auto located = locate(false);
    ASSERT_FALSE(located);
    EXPECT_EQ(located.error().message(), "компьютер не отвечает");
    EXPECT_EQ(accepted_->load(), 0) << "direct addresses are not dialled when not allowed";
}

// The fake server holds the whole conversation; the host registers at it as hosts do.
class LocateRegisteredHostTest : public LocateHostTest {
  protected:
    quorvane::net::test::FakeIdServerOptions server_options() const override { return {}; }

    // Registers the host (by default its loopback address announced) and keeps the
    // registration.
    uint64_t register_host(std::optional<std::vector<SocketAddress>> announced = std::nullopt) {
        auto key = quorvane::net::load_device_key();
        EXPECT_TRUE(key);
        quorvane::net::rendezvous::RendezvousLimits limits;
        limits.connect.udp_attempt = 5s;
        // Registration is proved through host_ itself, so a test that needs another kind of host
        // must call open_host() before this.
        auto registration = runtime_.block_on(quorvane::net::rendezvous::rv_prove_registration(
            *host_, std::make_shared<const quorvane::net::DeviceKey>(std::move(*key)),
            server_->udp_address(), announced.value_or(std::vector<SocketAddress>{host_address_}),
            limits));
        EXPECT_TRUE(registration) << registration.error().full();
        // EXPECT_TRUE does not stop the function, so the failure is reported to the caller as ID
        // 0, which every caller checks for.
        if (!registration) {
            return 0;
        }
        // The ID is copied first because the registration is moved into the task on the next
        // statement.
        const uint64_t id = registration->id;
        // The task serves the registration for as long as the fixture holds its handle; dropping
        // it would take the host off the server in the middle of a test.
        registration_task_ = runtime_.spawn(quorvane::net::rendezvous::run_server_connection(
            std::move(*registration), host_, limits));
        return id;
    }

    Result<LocatedHost> locate_id(uint64_t id, bool allow_direct) {
        // Set on every call so that the exchange uses the current viewer_, including one that
        // open_viewer() has just replaced.
        settings_.exchange = exchange_through(viewer_);
        return runtime_.block_on(locate_host(viewer_, server_->udp_address(), std::nullopt, id,
                                             allow_direct, settings_));
    }
};

TEST_F(LocateRegisteredHostTest, DirectOnLoopback) {
    const uint64_t id = register_host();
    ASSERT_NE(id, 0u);
    auto located = locate_id(id, true);
    ASSERT_TRUE(located) << located.error().full();
    EXPECT_EQ(located->route, (RouteTarget{RouteTarget::Direct{host_address_}}));
    // At least one, not exactly one: with direct dials allowed, a relayed dial may reach the same
    // host too.
    EXPECT_TRUE(eventually([&] { return accepted_->load() >= 1; }));
}

TEST_F(LocateRegisteredHostTest, RelayedThroughTheServerWhenDirectDialsAreNotAllowed) {
    const uint64_t id = register_host();
    ASSERT_NE(id, 0u);
    auto located = locate_id(id, false);
    ASSERT_TRUE(located) << located.error().full();
    EXPECT_EQ(located->route, (RouteTarget{RouteTarget::ViaServer{}}));
    // The route alone is only the viewer's account; the server's own counter confirms that traffic
    // passed through it.
    EXPECT_GT(server_->relayed(), 0u);
    EXPECT_TRUE(eventually([&] { return accepted_->load() == 1; }));
}

TEST_F(LocateRegisteredHostTest, TheRelayedDialWinsWhenTheDirectAddressesKeepSilent) {
    // The host reaches the server through TCP, so the server knows no address of it but the
    // one it announces, where nothing answers.
    asio::io_context io;
    // A bound socket that nobody reads swallows the packets. A closed port could instead be
    // reported as unreachable and end the direct dial early, which would not test silence.
    asio::ip::udp::socket silent(io, SocketAddress(asio::ip::address_v4::loopback(), 0));
    // Has to come before the registration, which is made through whatever endpoint host_ holds at
    // that moment.
    open_host(true);
    const uint64_t id = register_host(std::vector<SocketAddress>{silent.local_endpoint()});
    ASSERT_NE(id, 0u);
    settings_.limits.relay_delay = 100ms;
    auto located = locate_id(id, true);
    ASSERT_TRUE(located) << located.error().full();
    EXPECT_EQ(located->route, (RouteTarget{RouteTarget::ViaServer{}}));
}

TEST_F(LocateRegisteredHostTest, ThroughTheTcpTunnelWhenUdpToTheServerIsDropped) {
    open_host(true);
    open_viewer(true);
    // UDP is turned off before the host registers, so both the registration and the later search
    // have to use the tunnel.
    server_->set_udp(false);
    const uint64_t id = register_host();
    ASSERT_NE(id, 0u);
    auto located = locate_id(id, false);
    ASSERT_TRUE(located) << located.error().full();
    EXPECT_EQ(located->route, (RouteTarget{RouteTarget::ViaServer{}}));
    // More than one, because the host and the viewer are separate endpoints and each needs a
    // tunnel of its own.
    EXPECT_GT(server_->tunnels_opened(), 1);
    EXPECT_TRUE(eventually([&] { return accepted_->load() == 1; }));
}

TEST_F(LocateRegisteredHostTest, PresenceByIdReportsRegisteredHostsOnline) {
    const uint64_t id = register_host();
    ASSERT_NE(id, 0u);
    // The fake server gives no relay round trip: online, but without one.
    auto statuses = runtime_.block_on(probe_host_routes(
        quorvane::proto::socket_addr_text(server_->udp_address()), {id, 999999999}));
    ASSERT_TRUE(statuses) << statuses.error().full();
    EXPECT_EQ(*statuses, (std::vector<quorvane::proto::HostStatus>{
                             {id, true, std::nullopt}, {999999999, false, std::nullopt}}));
}

}  // namespace
}  // namespace quorvane::net::rendezvous
