// Connections to a fake ID server over UDP and through the TCP tunnel: the
// order of the paths, their time limits, and the server certificate check.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "build_settings.h"
#include "common/runtime/select.h"
#include "id_server_fixture.h"
#include "net/rendezvous/resolve_server_addr.h"
#include "net/rendezvous_connection.h"
#include "net/tunnel.h"
#include "sim_fixture.h"
#include "sim_id_server.h"
#include "support/net/greasing_quic_peer.h"
#include "support/net/test_ca.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using quorvane::LogLevel;

constexpr std::string_view kLogTarget = "quorvane_net";

class RendezvousConnectionTest : public test::IdServerTest {
  protected:
    test::FakeIdServerOptions server_options() const override { return {.raw = true}; }
};

TEST_F(RendezvousConnectionTest, ConnectsOverUdpAndExchangesMessages) {
    auto connection = connect(server_->udp_address());
    ASSERT_TRUE(connection) << connection.error().full();
    auto exchanged = exchange(*connection);
    EXPECT_TRUE(exchanged) << exchanged.error().full();
    EXPECT_EQ(server_->tunnels_opened(), 0);
    EXPECT_FALSE(client_->socket->has_tunnel(server_->udp_address()));
}

// A server on a standard QUIC stack, which would clear the fixed bit of its packets if the
// client let it, is reached over UDP at the first attempt, every time.
TEST_F(RendezvousConnectionTest, AServerOnAStandardStackIsReachedAtEveryFirstAttempt) {
    auto certificate = test::issue_certificate(ca_, kServerName);
    ASSERT_TRUE(certificate) << certificate.error().full();
    const std::vector<uint8_t> request{'q', 'v', 0, 1, 2, 3};
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto server = test::GreasingQuicPeer::serve(*certificate, std::string(kRendezvousAlpn));
        ASSERT_TRUE(server);
        auto connection = connect(server->local_address());
        ASSERT_TRUE(connection) << "attempt " << attempt << ": " << connection.error().full();
        auto echoed = runtime_.block_on([&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
            auto stream = co_await connection->open_bi();
            if (!stream) {
                co_return fail(std::move(stream).error());
            }
            if (auto sent = co_await stream->send.write_all(request); !sent) {
                co_return fail(std::move(sent).error());
            }
            if (auto finished = co_await stream->send.finish(); !finished) {
                co_return fail(std::move(finished).error());
            }
            co_return co_await stream->recv.read_to_end(1024);
        }());
        ASSERT_TRUE(echoed) << "attempt " << attempt << ": " << echoed.error().full();
        EXPECT_EQ(*echoed, request);
        EXPECT_FALSE(client_->socket->has_tunnel(server->local_address()));
        connection->close(0, "");
    }
}

// A server that turns the attempt away over UDP (as one does while it stops) has shown that
// UDP gets through: its answer is returned at once, and no tunnel is opened that would outlive
// it and keep later connections off UDP.
TEST_F(RendezvousConnectionTest, AServerThatRefusesOverUdpGetsNoTunnel) {
    const auto address = server_->tunnel_address();
    // A QUIC endpoint on the tunnel's port that turns every connection away.
    auto certificate = quic::generate_self_signed(kServerName);
    ASSERT_TRUE(certificate);
    auto crypto = quic::ServerCryptoConfig::create(*certificate, *certificate,
                                                   {std::string(kRendezvousAlpn)});
    ASSERT_TRUE(crypto);
    auto refusing = open_endpoint(runtime_.executor(), address,
                                  ServerConfig{*crypto, rendezvous_transport_config()});
    if (!refusing) {
        GTEST_SKIP() << "the tunnel's port is taken for UDP: " << refusing.error().full();
    }
    // The close takes effect on the endpoint's own strand: the attempt begins once it refuses,
    // and the endpoint stays to answer it.
    close_endpoint(*refusing, "");
    ASSERT_TRUE(eventually([&] { return refusing->endpoint.closing(); }));

    auto connection = connect(address);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().full(),
              "другая сторона прервала соединение: в подключении отказано (код 0x2)");
    EXPECT_EQ(server_->tunnels_opened(), 0);
    EXPECT_FALSE(client_->socket->has_tunnel(address));
    EXPECT_TRUE(logged(LogLevel::Debug, kLogTarget, fmt::format("UDP до {}: ", address)));
    EXPECT_FALSE(logged(LogLevel::Info, kLogTarget, fmt::format("сервер {} не отвечает", address)));
}

// The paths and their time limits on a simulated network and clock: the
// client at 10.0.0.2, an ID server whose QUIC endpoint is at 10.9.0.1:443 and
// whose tunnel listener is at 10.9.0.1:8443, 20 ms away each way.
class RendezvousSim : public test::SimTest {
  protected:
    void SetUp() override {
        ASSERT_NE(quorvane::test::log_capture(), nullptr);
        quorvane::test::log_capture()->take();
        auto ca = test::make_test_ca("Quorvane test ID servers");
        ASSERT_TRUE(ca) << ca.error().full();
        ca_ = std::move(*ca);
        network_.set_default_link(test::LinkProfile{.delay = 20ms});
        server_.emplace(network_, io_.get_executor(), clock_, ca_, quic_address_, tunnel_address_);
        client_.emplace(open(client_address_));
        client_->dialer = dialer_.get();
    }
    // The tunnels' tasks end with the client's endpoint, before the simulation stops.
    void TearDown() override {
        if (!client_) {
            return;
        }
        run([&]() -> asio::awaitable<void> {
            close_endpoint(*client_, "");
            co_await quorvane::sleep_for(clock_, 1s);
        }());
    }
    bool logged(LogLevel level, std::string_view message) {
        const auto records = quorvane::test::log_capture()->take();
        return std::any_of(records.begin(), records.end(), [&](const auto& record) {
            return record.level == level && record.target == kLogTarget &&
                   record.message.starts_with(message);
        });
    }
    std::string udp_silent(const SocketAddress& server) const {
        return fmt::format("сервер {} не отвечает по UDP — пробую через TCP", server);
    }

    const SocketAddress client_address_ = address("10.0.0.2", 50000);
    const SocketAddress quic_address_ = address("10.9.0.1", 443);
    const SocketAddress tunnel_address_ = address("10.9.0.1", 8443);
    test::TestCa ca_;
    std::unique_ptr<StreamDialer> dialer_ = network_.stream_dialer(client_address_);
    std::optional<test::SimIdServer> server_;
    std::optional<SocketEndpoint> client_;
};

TEST_F(RendezvousSim, UdpSilentForTwoSecondsThenTheTunnelCarriesTheConnection) {
    run([&]() -> asio::awaitable<void> {
        auto connection = co_await connect_server(*client_, tunnel_address_, ca_.pem);
        CO_ASSERT_TRUE(connection) << connection.error().full();
        // 2 s on UDP, then the TCP connection and the handshake through it.
        EXPECT_GE(elapsed(), 2s);
        EXPECT_LT(elapsed(), 3s);
        EXPECT_TRUE(logged(LogLevel::Info, udp_silent(tunnel_address_)));
        EXPECT_EQ(server_->tunnels_opened(), 1);
        EXPECT_TRUE(client_->socket->has_tunnel(tunnel_address_));
        auto accepted = co_await server_->quic().endpoint.accept();
        CO_ASSERT_TRUE(accepted) << accepted.error().full();
        auto exchanged = co_await test::exchange_request(*connection, *accepted);
        EXPECT_TRUE(exchanged) << exchanged.error().full();

        // A second connection reuses the tunnel without trying UDP again.
        const auto before = elapsed();
        auto second = co_await connect_server(*client_, tunnel_address_, ca_.pem);
        CO_ASSERT_TRUE(second) << second.error().full();
        EXPECT_LT(elapsed() - before, 1s);
        EXPECT_EQ(server_->tunnels_opened(), 1);
        EXPECT_FALSE(logged(LogLevel::Info, udp_silent(tunnel_address_)));
    }());
}

TEST_F(RendezvousSim, ATcpOnlyEndpointGoesStraightToTheTunnelAndReportsARefusal) {
    client_->tcp_only = true;
    run([&]() -> asio::awaitable<void> {
        // Nobody takes TCP at the QUIC endpoint's address: refused after one
        // round trip, without any UDP attempt first.
        auto refused = co_await connect_server(*client_, quic_address_, ca_.pem);
        CO_ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full(),
                  fmt::format("TCP до {}: в соединении отказано (код 111)", quic_address_));
        EXPECT_EQ(elapsed(), 40ms);

        auto tunnelled = co_await connect_server(*client_, tunnel_address_, ca_.pem);
        CO_ASSERT_TRUE(tunnelled) << tunnelled.error().full();
        EXPECT_LT(elapsed(), 1s);
        EXPECT_EQ(server_->tunnels_opened(), 1);
        EXPECT_FALSE(logged(LogLevel::Info, udp_silent(tunnel_address_)));
    }());
}

TEST_F(RendezvousSim, AServerSilentOnUdpAndTcpIsReportedAfterTwoThenFiveSeconds) {
    const auto silent = address("10.9.0.7", 443);
    network_.set_link(client_address_, silent, test::LinkProfile{.loss = 1.0});
    std::optional<Result<Connection>> outcome;
    run([&]() -> asio::awaitable<void> {
        outcome = co_await connect_server(*client_, silent, ca_.pem);
    }());
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().full(), fmt::format("сервер {} не отвечает и по TCP", silent));
    EXPECT_EQ(elapsed(), 7s);
    EXPECT_TRUE(logged(LogLevel::Info, udp_silent(silent)));
    EXPECT_FALSE(client_->socket->has_tunnel(silent));
}

// A host retries its ID servers every 15 s: a server that stays silent over UDP for ten
// minutes is told of once, and once more when it answers again, with the tries it missed.
TEST_F(RendezvousSim, ASilentServerIsToldOfOnceAndAgainWhenItAnswers) {
    const auto lines = [&](std::string_view start) {
        const auto records = quorvane::test::log_capture()->take();
        return std::count_if(records.begin(), records.end(), [&](const auto& record) {
            return record.level == LogLevel::Info && record.message.starts_with(start);
        });
    };
    const std::string answers_again =
        fmt::format("сервер {} снова отвечает по UDP (попыток без ответа: ", quic_address_);
    run([&]() -> asio::awaitable<void> {
        for (int round = 0; round < 2; ++round) {
            network_.set_link(client_address_, quic_address_, test::LinkProfile{.loss = 1.0});
            for (int attempt = 0; attempt < 40; ++attempt) {
                const auto started = elapsed();
                auto silent = co_await connect_server(*client_, quic_address_, ca_.pem);
                EXPECT_FALSE(silent);
                co_await quorvane::sleep_for(clock_, 15s - (elapsed() - started));
            }
            EXPECT_EQ(lines(udp_silent(quic_address_)), 1) << "round " << round;
            network_.set_link(client_address_, quic_address_, test::LinkProfile{.delay = 20ms});
            auto answered = co_await connect_server(*client_, quic_address_, ca_.pem);
            CO_ASSERT_TRUE(answered) << answered.error().full();
            EXPECT_EQ(lines(answers_again + "40)"), 1) << "round " << round;
            answered->close(0, "");
        }
    }());
}

// An attempt cut short by the program's own stop heard nothing from the server: it is not
// told to answer again.
TEST_F(RendezvousSim, AnAttemptEndedByTheProgramsStopIsNoAnswer) {
    network_.set_link(client_address_, quic_address_, test::LinkProfile{.loss = 1.0});
    run([&]() -> asio::awaitable<void> {
        auto silent = co_await connect_server(*client_, quic_address_, ca_.pem);
        EXPECT_FALSE(silent);
        EXPECT_TRUE(logged(LogLevel::Info, udp_silent(quic_address_)));
        auto stopping = [&]() -> asio::awaitable<void> {
            co_await quorvane::sleep_for(clock_, 1s);
            close_endpoint(*client_, "");
            co_await quorvane::sleep_for(clock_, 60s);
        };
        auto outcome =
            co_await quorvane::select(connect_server(*client_, quic_address_, ca_.pem), stopping());
        CO_ASSERT_TRUE(outcome.index() == 0);
        EXPECT_FALSE(std::get<0>(outcome));
        EXPECT_FALSE(
            logged(LogLevel::Info, fmt::format("сервер {} снова отвечает по UDP", quic_address_)));
    }());
}

TEST_F(RendezvousSim, ATunnelWithoutQuicAnswerFailsAfterEightSecondsAndEnds) {
    server_->set_tunnel_relay(false);
    client_->tcp_only = true;
    run([&]() -> asio::awaitable<void> {
        auto opened = co_await open_tunnel(client_->socket, tunnel_address_, 5s, clock_, *dialer_);
        CO_ASSERT_TRUE(opened) << opened.error().full();
        const auto tunnelled = elapsed();
        auto connection = co_await connect_server(*client_, tunnel_address_, ca_.pem);
        CO_ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().full(), fmt::format("сервер {} не отвечает", tunnel_address_));
        EXPECT_EQ(elapsed() - tunnelled, 8s);
        EXPECT_FALSE(client_->socket->has_tunnel(tunnel_address_));

        // The next attempt opens a tunnel of its own, which the server answers through.
        server_->set_tunnel_relay(true);
        auto second = co_await connect_server(*client_, tunnel_address_, ca_.pem);
        CO_ASSERT_TRUE(second) << second.error().full();
        EXPECT_EQ(server_->tunnels_opened(), 2);
    }());
}

// A tunnel left from a server that stopped while a new one answers over UDP on its address (a
// restarted server): one attempt through the tunnel goes unanswered, the tunnel ends, and the
// next connection is made over UDP.
TEST_F(RendezvousConnectionTest, ATunnelThatBringsNothingEndsAndTheNextAttemptTakesUdp) {
    auto server = start_server();
    ASSERT_NE(server, nullptr);
    const auto address = server->udp_address();
    ASSERT_TRUE(runtime_.block_on(open_tunnel(client_->socket, address, 5s)));
    server->set_tunnel_relay(false);
    ServerConnectLimits limits;
    limits.tunnel_attempt = 500ms;
    auto connection = connect(address, limits);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().full(), fmt::format("сервер {} не отвечает", address));
    EXPECT_FALSE(client_->socket->has_tunnel(address));
    EXPECT_TRUE(eventually([&] { return server->tunnels_connected() == 0; }));

    auto second = connect(address, limits);
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(server->tunnels_opened(), 1);
    EXPECT_FALSE(client_->socket->has_tunnel(address));
}

// A tunnel that brings anything back during the attempt leads to the server: it stays for the
// connections that use it, and the next attempt goes through it once the server answers.
TEST_F(RendezvousConnectionTest, ATunnelThatBringsDatagramsStaysWhenTheHandshakeFails) {
    client_->tcp_only = true;
    server_->set_tunnel_relay(false);
    const auto address = server_->tunnel_address();
    ASSERT_TRUE(runtime_.block_on(open_tunnel(client_->socket, address, 5s)));
    ASSERT_TRUE(eventually([&] { return server_->tunnels_connected() == 1; }));
    // Sent back once the attempt's first datagram came through the tunnel, so it arrives
    // during the attempt however long the attempt takes to begin.
    std::thread slipping([&] {
        (void)eventually([&] { return server_->tunnel_datagrams() > 0; });
        server_->send_raw_to_tunnels({0x00, 0x03, 0x01, 0x02, 0x03});
    });
    ServerConnectLimits limits;
    limits.tunnel_attempt = 500ms;
    auto connection = connect(address, limits);
    slipping.join();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().full(), fmt::format("сервер {} не отвечает", address));
    EXPECT_TRUE(client_->socket->has_tunnel(address));

    server_->set_tunnel_relay(true);
    auto second = connect(address);
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(server_->tunnels_opened(), 1);
    auto exchanged = exchange(*second);
    EXPECT_TRUE(exchanged) << exchanged.error().full();
}

TEST_F(RendezvousConnectionTest, CertificateFromAnotherCaIsRefused) {
    auto other = test::make_test_ca("Someone else");
    ASSERT_TRUE(other);
    client_->tcp_only = true;
    auto connection = connect(server_->tunnel_address(), other->pem);
    EXPECT_FALSE(connection);
    auto direct =
        runtime_.block_on(connect_server_quic(*client_, server_->udp_address(), other->pem));
    EXPECT_FALSE(direct);
}

// The text a user reads when the ID server's certificate is not accepted.
std::string refused_text(const SocketAddress& server, std::string_view reason) {
    return fmt::format(
        "сертификат ID-сервера {} не принят: {}. Сертификат своего ID-сервера должен выдать "
        "центр сертификации из файла, названного в ключе server_ca файла настроек "
        "quorvane.conf, на имя или адрес, которым сервер записан в server, или на имя quorvane",
        server, reason);
}

// An ID server's QUIC endpoint on a loopback port of its own, with `certificate`; nothing
// takes TCP there.
Result<SocketEndpoint> serve_quic_only(
    asio::any_io_executor executor, const std::shared_ptr<const quic::CertifiedKey>& certificate) {
    auto crypto = QV_TRY(
        quic::ServerCryptoConfig::create(certificate, certificate, {std::string(kRendezvousAlpn)}));
    return open_endpoint(std::move(executor), SocketAddress(asio::ip::address_v4::loopback(), 0),
                         ServerConfig{std::move(crypto), rendezvous_transport_config()});
}

// A user's own ID server, its certificate issued by the user's CA (the client's anchors):
// the certificate must be for the name or the address the user wrote, or for "quorvane".
TEST_F(RendezvousConnectionTest, AnOwnServersCertificateMustBeForTheWrittenNameOrAddress) {
    const struct {
        const char* issued_for;
        const char* written;
        const char* refused_for;  // the names a refusal lists; null when accepted
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", nullptr},
        {"127.0.0.2", "127.0.0.1", "127.0.0.1, quorvane"},
        {"quorvane", "127.0.0.1", nullptr},
        // A name, once written, is remembered for the address it stands for.
        {"localhost", "localhost", nullptr},
        {"127.0.0.1", "localhost", nullptr},
        {"id.example.net", "localhost", "localhost, 127.0.0.1, quorvane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("issued for {}, written {}", c.issued_for, c.written));
        auto server = start_server({.certificate_for = c.issued_for});
        ASSERT_NE(server, nullptr);
        const std::string written = fmt::format("{}:{}", c.written, server->udp_address().port());
        const auto address = runtime_.block_on(rendezvous::resolve_server_addr(written));
        ASSERT_TRUE(address) << address.error().full();
        auto connection = connect(*address);
        if (c.refused_for == nullptr) {
            EXPECT_TRUE(connection) << connection.error().full();
            continue;
        }
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().full(),
                  refused_text(*address, fmt::format("он выдан не для {}", c.refused_for)));
        EXPECT_TRUE(server->received().empty());
    }
}

// A certificate another CA issued names its cause, also when the server takes no tunnel and
// the tunnel's own error comes last.
TEST_F(RendezvousConnectionTest, AForeignCertificateSaysSoEvenWhenTheTunnelFailsAfterIt) {
    auto other = test::make_test_ca("Someone else");
    ASSERT_TRUE(other);
    const std::string untrusted = "его выдал центр сертификации, которому здесь не доверяют";
    auto connection = connect(server_->udp_address(), other->pem);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().full(), refused_text(server_->udp_address(), untrusted));

    // QUIC on a port where nothing takes TCP.
    auto certificate = quic::generate_self_signed(kServerName);
    ASSERT_TRUE(certificate);
    auto lone = serve_quic_only(runtime_.executor(), *certificate);
    ASSERT_TRUE(lone) << lone.error().full();
    const SocketAddress lone_address = lone->endpoint.local_address();
    auto refused = connect(lone_address);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), refused_text(lone_address, untrusted));
    close_endpoint(*lone, "");
}

// The refusals a user of an own ID server meets most are said in our words alone, the TLS
// library's English left to the debug log.
TEST_F(RendezvousConnectionTest, CommonCertificateRefusalsAreSaidInOurWords) {
    auto stranger = test::make_test_ca("Someone else");
    ASSERT_TRUE(stranger);
    // A CA made again by the same script: the same name, another key.
    auto namesake = test::make_test_ca("Quorvane test ID servers");
    ASSERT_TRUE(namesake);
    const std::string untrusted = "его выдал центр сертификации, которому здесь не доверяют";
    struct Case {
        const char* name;
        Result<std::shared_ptr<const quic::CertifiedKey>> certificate;
        std::string reason;
    };
    Case cases[] = {
        {"another CA", test::issue_certificate(*stranger, kServerName), untrusted},
        {"a CA of the same name", test::issue_certificate(*namesake, kServerName), untrusted},
        {"expired", test::issue_expired_certificate(ca_, kServerName), "срок его действия истёк"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.certificate) << c.certificate.error().full();
        auto server = serve_quic_only(runtime_.executor(), *c.certificate);
        ASSERT_TRUE(server) << server.error().full();
        const SocketAddress address = server->endpoint.local_address();
        auto refused = connect(address);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full(), refused_text(address, c.reason));
        close_endpoint(*server, "");
    }
}

TEST_F(RendezvousConnectionTest, TunnelListenerRefusesWrongGreeting) {
    asio::io_context io;
    asio::ip::tcp::socket raw(io);
    const auto address = server_->tunnel_address();
    raw.connect(asio::ip::tcp::endpoint(address.address(), address.port()));
    asio::write(raw, asio::buffer(std::string_view("HTTP")));
    std::array<uint8_t, 1> byte{};
    std::error_code error;
    asio::read(raw, asio::buffer(byte), error);
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_EQ(server_->tunnels_refused(), 1);
}

// Which file the ID-server anchors come from, and what a user reads when a named one is missing.
TEST(RendezvousAnchors, SystemBundleByDefaultAndMissingFilesSayHowToNameOne) {
    quorvane::test::ScopedEnv no_test_anchors("QUORVANE_TEST_RV_ANCHORS", std::nullopt);
    set_user_rv_anchors_file("");
    ASSERT_EQ(std::string_view(quorvane::build::kRvAnchorsFile), kSystemCaBundle)
        << "a build that names no anchors file uses the system's CA bundle";
    std::ifstream bundle{std::string(kSystemCaBundle), std::ios::binary};
    const std::string system(std::istreambuf_iterator<char>(bundle), {});
    ASSERT_FALSE(system.empty());
    EXPECT_EQ(rendezvous_anchors().value(), system);

    quorvane::test::TempDir dir;
    const std::string own = (dir.path() / "own-ca.pem").string();
    std::ofstream(own) << "own CA\n";
    set_user_rv_anchors_file(own);
    EXPECT_EQ(rendezvous_anchors().value(), system + "\n" + "own CA\n")
        << "the user's CA is trusted beside the built-in servers' anchors";

    const std::string missing = (dir.path() / "missing.pem").string();
    set_user_rv_anchors_file(missing);
    EXPECT_EQ(rendezvous_anchors().error().full(),
              "нет файла " + missing +
                  ", названного в ключе server_ca файла настроек quorvane.conf: укажите там путь "
                  "к сертификату (PEM) центра сертификации своего ID-сервера или уберите ключ");
    set_user_rv_anchors_file("");

    quorvane::test::ScopedEnv missing_anchors("QUORVANE_TEST_RV_ANCHORS", missing);
    EXPECT_EQ(rendezvous_anchors().error().full(),
              "нет файла " + missing +
                  " с сертификатами для проверки ID-серверов: верните его на место или укажите "
                  "сертификат (PEM) центра "
                  "сертификации своего ID-сервера в ключе server_ca файла настроек quorvane.conf");
}

}  // namespace
}  // namespace quorvane::net
