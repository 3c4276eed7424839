// Opening endpoints, the TLS side of connections (certificates, handshake
// signatures, ALPN) and the fixed bit of every packet on the wire.
#include <gtest/gtest.h>

#include <gnutls/x509.h>

#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/this_coro.hpp>

#include "async_test.h"
#include "net/connect.h"
#include "net/datagram.h"
#include "net/endpoint.h"
#include "net/rendezvous_connection.h"
#include "quic_pair.h"
#include "support/net/greasing_quic_peer.h"
#include "support/net/hostile_quic_client.h"
#include "support/net/loopback_alias.h"
#include "support/net/peer_from.h"
#include "support/net/raw_udp.h"
#include "support/net/test_ca.h"
#include "udp_proxy.h"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using test::pattern;

// Endpoints opened in a test body and the coroutines that use them share this runner's executor.
// Inside the coroutines the CO_ASSERT_ macros take the place of ASSERT_, whose plain return a
// coroutine may not contain.
class QuicEndpoint : public ::testing::Test {
  protected:
    test::AsyncRunner runner;
};

TEST_F(QuicEndpoint, BindEndpointOpensAnEphemeralPortOfTheFamily) {
    auto v4 = bind_endpoint(runner.executor(), false);
    // The text after << is evaluated only when the check fails, so error() is never asked of a
    // result that holds a value. The same pattern is used throughout the tests below.
    ASSERT_TRUE(v4) << v4.error().full();
    EXPECT_TRUE(v4->local_addr()->address().is_v4());
    EXPECT_TRUE(v4->local_addr()->address().is_unspecified());
    // The caller names no port, so a nonzero one here shows that local_addr() reports what the
    // system picked.
    EXPECT_NE(v4->local_addr()->port(), 0);
    auto v6 = bind_endpoint(runner.executor(), true);
    ASSERT_TRUE(v6) << v6.error().full();
    EXPECT_TRUE(v6->local_addr()->address().is_v6());
    EXPECT_TRUE(v6->local_addr()->address().is_unspecified());
    EXPECT_NE(v6->local_addr()->port(), 0);
}

TEST_F(QuicEndpoint, ASecondHostEndpointOnTheSamePortFails) {
    auto first = open_host_endpoint(runner.executor(), 0, false);
    ASSERT_TRUE(first);
    // Port 0 let the system choose a free port; asking for that very number while `first` still
    // holds it makes the clash certain without relying on a fixed port.
    const uint16_t port = (*first)->local_addr()->port();
    auto second = open_host_endpoint(runner.executor(), port, false);
    ASSERT_FALSE(second);
    // message() is the outermost text alone, and the cause lies deeper in the chain, which is why
    // the depth is checked separately.
    EXPECT_EQ(second.error().message(), fmt::format("не удалось открыть порт 0.0.0.0:{}", port));
    EXPECT_GT(second.error().depth(), 1u);  // the system's reason follows
    EXPECT_FALSE((*first)->tcp_only);
    auto tcp_only = open_host_endpoint(runner.executor(), 0, true);
    ASSERT_TRUE(tcp_only);
    EXPECT_TRUE((*tcp_only)->tcp_only);
}

TEST_F(QuicEndpoint, TwoEndpointsHaveSeparateSockets) {
    auto first = *bind_endpoint(runner.executor(), false);
    auto second = *bind_endpoint(runner.executor(), false);
    // An address from a block reserved for documentation: the test only fills and reads the
    // sockets' tables, so nothing has to answer there.
    const SocketAddress server(asio::ip::make_address("192.0.2.7"), 26661);
    // The peer and the tunnel are entered on the first socket only. If the tables were shared by
    // the process instead of kept per socket, the second would find them too.
    first.socket->relay_peer_addr(server, 3);
    first.socket->register_tunnel(server, [](std::vector<uint8_t>) { return true; });
    EXPECT_TRUE(first.socket->find_relay_peer(server, 3));
    EXPECT_FALSE(second.socket->find_relay_peer(server, 3));
    EXPECT_FALSE(second.socket->has_tunnel(server));
}

TEST_F(QuicEndpoint, ReleasingTheEndpointClosesItsTunnels) {
    auto endpoint = *bind_endpoint(runner.executor(), false);
    // This second handle outlives the endpoint, so the tunnel has to be closed by the endpoint's
    // release and not by the last reference to the socket going away. It also lets has_tunnel() be
    // asked afterwards.
    auto socket = endpoint.socket;
    const SocketAddress server(asio::ip::make_address("192.0.2.7"), 26661);
    auto closed = std::make_shared<bool>(false);
    // A callback that reports its own destruction. Declaring the move constructor removes the copy
    // constructor, and a move leaves the old object's pointer null, so just one live Sender
    // carries the flag and the shells left behind by moves do not set it early.
    struct Sender {
        std::shared_ptr<bool> closed;
        Sender(std::shared_ptr<bool> flag) : closed(std::move(flag)) {}
        Sender(Sender&& other) noexcept : closed(std::move(other.closed)) {}
        ~Sender() {
            if (closed) {
                *closed = true;
            }
        }
        bool operator()(std::vector<uint8_t>) { return true; }
    };
    socket->register_tunnel(server, Sender(closed));
    { SocketEndpoint gone = std::move(endpoint); }
    // Set by ~Sender, so the callback was really destroyed and not merely hidden from
    // has_tunnel().
    EXPECT_TRUE(*closed);
    EXPECT_FALSE(socket->has_tunnel(server));
}

TEST_F(QuicEndpoint, DialsThatCannotStartFailAtOnceWithTheAddress) {
    // The lambda is called on the spot, and its closure lives until the end of this whole
    // expression. The coroutine reaches its captures through that closure, so run() must finish
    // the coroutine before it returns; a detached start would leave the captures dangling.
    runner.run([&]() -> asio::awaitable<void> {
        const SocketAddress nowhere(asio::ip::address_v4::any(), 26660);
        auto refused = co_await connect_peer(nowhere);
        CO_ASSERT_FALSE(refused);
        // The address appears twice because connect_peer puts its own context before the reason.
        // endpoint_connect, used directly below, gives the reason alone.
        EXPECT_EQ(refused.error().full(),
                  "не удалось подключиться к 0.0.0.0:26660: недопустимый адрес: 0.0.0.0:26660");

        auto v4 = bind_endpoint(co_await asio::this_coro::executor, false);
        CO_ASSERT_TRUE(v4);
        const auto config = test::client_config(nullptr);
        // An IPv4 socket cannot send to an IPv6 address. The refusal comes from endpoint_connect
        // itself, with nothing awaited, so no handshake timeout is involved.
        auto v6_on_v4 = endpoint_connect(v4->endpoint, config,
                                         SocketAddress(asio::ip::address_v6::loopback(), 26660));
        CO_ASSERT_FALSE(v6_on_v4);
        EXPECT_EQ(v6_on_v4.error().full(), "недопустимый адрес: [::1]:26660");
        auto port_zero = endpoint_connect(v4->endpoint, config, test::loopback(0));
        EXPECT_FALSE(port_zero);
    }());
}

TEST_F(QuicEndpoint, IPv6PeersAndIPv4PeersOfAnIPv6Endpoint) {
    auto certificate = *quic::generate_self_signed("quorvane");
    // The first argument is the certificate shown to clients, the second the one whose key signs
    // the handshake. Passing the same object twice makes them match.
    ServerConfig server{*quic::ServerCryptoConfig::create(certificate, certificate, {"quorvane/1"}),
                        peer_transport_config()};
    auto host =
        open_endpoint(runner.executor(), SocketAddress(asio::ip::address_v6::any(), 0), server);
    ASSERT_TRUE(host) << host.error().full();
    const uint16_t port = host->local_addr()->port();
    runner.run([&]() -> asio::awaitable<void> {
        auto over_v6 = co_await connect_peer(SocketAddress(asio::ip::address_v6::loopback(), port));
        CO_ASSERT_TRUE(over_v6);
        EXPECT_TRUE(over_v6->endpoint.local_addr()->address().is_v6());
        auto accepted = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(accepted);

        // An IPv4 address dialled from an IPv6 endpoint goes as IPv4-mapped.
        auto v6 = bind_endpoint(co_await asio::this_coro::executor, true);
        CO_ASSERT_TRUE(v6);
        const auto config = test::client_config(nullptr);
        auto connecting = endpoint_connect(v6->endpoint, config, test::loopback(port));
        CO_ASSERT_TRUE(connecting);
        // The host does not call accept() for this second connection: the client's handshake
        // completes without it, and only that is checked here.
        auto mapped = co_await connecting->established();
        EXPECT_TRUE(mapped) << mapped.error().full();
    }());
}

// A viewer dialling `address`, from `from` when given (else its system chooses).
asio::awaitable<Result<PeerConnection>> dial(SocketAddress address,
                                             std::optional<std::string> from) {
    // Both parameters are taken by value, so the coroutine's frame owns them across every
    // suspension, whatever the caller does with its own copies.
    if (from) {
        co_return co_await test::connect_peer_from(asio::ip::make_address(*from), address);
    }
    co_return co_await connect_peer(address);
}

// A host on a wildcard address is dialled at any address of its machine; the viewer's stack
// takes only replies from the address it dialled.
TEST_F(QuicEndpoint, AHostOnAWildcardAddressAnswersFromTheAddressEachViewerDialled) {
    auto certificate = *quic::generate_self_signed("quorvane");
    ServerConfig v6_server{
        *quic::ServerCryptoConfig::create(certificate, certificate, {"quorvane/1"}),
        peer_transport_config()};
    auto v4_host = *open_host_endpoint(runner.executor(), 0, false);
    auto v6_host =
        open_endpoint(runner.executor(), SocketAddress(asio::ip::address_v6::any(), 0), v6_server);
    ASSERT_TRUE(v6_host) << v6_host.error().full();
    const auto alias = test::ipv6_loopback_alias();
    // Without a second IPv6 address the test goes on with the five fixed cases instead of being
    // skipped, and says so in its output.
    if (!alias) {
        std::cout << "no second IPv6 loopback address (" << alias.error().full()
                  << "): only ::1 is dialled over IPv6\n";
    }
    struct Case {
        // Not owned: `v4_host` and `v6_host` live in the test body until the runner has finished
        // with the cases.
        SocketEndpoint* host;
        std::string dialled;
        // Where the viewer sends from; its system chooses when not given.
        std::optional<std::string> from;
    };
    std::vector<Case> cases = {
        {v4_host.get(), "127.0.0.1", {}},
        {v4_host.get(), "127.0.0.2", {}},
        {v4_host.get(), "127.0.7.1", "127.0.0.1"},
        {&*v6_host, "127.0.0.2", {}},
        {&*v6_host, "::1", {}},
    };
    if (alias) {
        // With ::1 at both ends a reply has the same source however it is chosen. Dialling the
        // alias from ::1 makes the two addresses differ, so a wrong source would show.
        cases.push_back({&*v6_host, alias->to_string(), "::1"});
    }
    runner.run([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            const SocketAddress address(asio::ip::make_address(c.dialled),
                                        c.host->local_addr()->port());
            auto viewer = co_await dial(address, c.from);
            EXPECT_TRUE(viewer) << c.dialled << ": " << viewer.error().full();
            // One failed address does not hide the results of the others. accept() must be skipped
            // for it, since no connection would be there to take.
            if (!viewer) {
                continue;
            }
            // The cases run one after another, so the next connection this host accepts is the one
            // just dialled.
            auto accepted = co_await c.host->endpoint.accept();
            CO_ASSERT_TRUE(accepted);
            // Both sides speak over the connection, not only its handshake.
            EXPECT_TRUE(co_await test::exchange_ping(viewer->connection, *accepted)) << c.dialled;
        }
    }());
}

// An Initial sent to the broadcast address of a subnet reaches a host on a wildcard address,
// which could answer it only from that address, and no system sends from one. It starts no
// connection: a host with one place per address lets the next client of that address in at
// once, without asking it to prove its address first.
TEST_F(QuicEndpoint, AnInitialToABroadcastAddressStartsNoConnection) {
    auto certificate = *quic::generate_self_signed("quorvane");
    ServerConfig config{*quic::ServerCryptoConfig::create(certificate, certificate, {"quorvane/1"}),
                        peer_transport_config()};
    // With a single place, a connection started for the broadcast Initial would occupy it, and the
    // client that follows from the same address would first be sent a Retry.
    config.limits.handshakes_per_address = 1;
    auto host = open_endpoint(runner.executor(), SocketAddress(asio::ip::address_v4::any(), 0),
                              std::move(config));
    ASSERT_TRUE(host) << host.error().full();
    const uint16_t port = host->local_addr()->port();
    struct Case {
        asio::ip::address_v4 broadcast;
        asio::ip::address_v4 own;
    };
    // The loopback subnet's broadcast address; and a LAN's, where a subnet can be added.
    std::vector<Case> cases = {
        {asio::ip::make_address_v4("127.255.255.255"), asio::ip::address_v4::loopback()}};
    if (const auto lan = test::ipv4_loopback_subnet()) {
        cases.push_back({*lan, asio::ip::make_address_v4("10.77.0.1")});
    } else {
        std::cout << "no subnet of the test's own (" << lan.error().full()
                  << "): only the loopback broadcast address is tried\n";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.broadcast.to_string());
        // A client that keeps sending its Initial to the broadcast address meanwhile.
        auto sender = bind_endpoint(runner.executor(), false);
        ASSERT_TRUE(sender);
        // `sender` and `broadcasting` stay in scope to the end of the iteration, so the attempt is
        // still going on while the second client makes its handshake.
        auto broadcasting = endpoint_connect(sender->endpoint, test::client_config(nullptr),
                                             SocketAddress(c.broadcast, port));
        ASSERT_TRUE(broadcasting) << broadcasting.error().full();
        // Gives the Initial time to reach the host. If the client below got there first, it would
        // find the place free in any case and the test would prove nothing.
        std::this_thread::sleep_for(300ms);

        test::HostileQuicClient client(SocketAddress(c.own, port), {}, c.own);
        const auto outcome = client.handshake(3s);
        // Completion alone is not enough: a client that was sent a Retry could still finish its
        // handshake, so the absence of one is checked on its own.
        EXPECT_TRUE(outcome.completed);
        EXPECT_FALSE(outcome.retried);
        EXPECT_FALSE(outcome.server_error);
    }
}

TEST_F(QuicEndpoint, EachHostEndpointPresentsAFreshSelfSignedCertificate) {
    auto first = *open_host_endpoint(runner.executor(), 0, false);
    auto second = *open_host_endpoint(runner.executor(), 0, false);
    runner.run([&]() -> asio::awaitable<void> {
        auto to_first = co_await connect_peer(test::loopback(first->local_addr()->port()));
        auto to_second = co_await connect_peer(test::loopback(second->local_addr()->port()));
        CO_ASSERT_TRUE(to_first && to_second);
        auto der = peer_certificate(to_first->connection);
        // Stops before the bytes are read through `der` below; both certificates come from
        // completed handshakes.
        CO_ASSERT_TRUE(der);
        EXPECT_NE(der, peer_certificate(to_second->connection));

        gnutls_x509_crt_t certificate;
        gnutls_x509_crt_init(&certificate);
        // Only points into `der`, which therefore has to outlive the import.
        const gnutls_datum_t datum{der->data(), static_cast<unsigned>(der->size())};
        // From here to the deinit the checks are EXPECT_ and not CO_ASSERT_, so a failed one does
        // not leave the coroutine early and leak the certificate.
        EXPECT_EQ(gnutls_x509_crt_import(certificate, &datum, GNUTLS_X509_FMT_DER), 0);
        EXPECT_NE(gnutls_x509_crt_check_hostname(certificate, "quorvane"), 0u);
        EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(certificate, nullptr), GNUTLS_PK_ECDSA);
        EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(certificate), GNUTLS_SIGN_ECDSA_SHA256);
        unsigned status = 0;
        // The certificate is given as its own and only trusted issuer. The return value tells just
        // that the verification ran; the verdict is in the bits of `status`, so both are checked.
        EXPECT_EQ(gnutls_x509_crt_verify(certificate, &certificate, 1, 0, &status), 0);
        EXPECT_EQ(status, 0u);  // signed by its own key
        gnutls_x509_crt_deinit(certificate);
    }());
}

// A server presenting `certificate` and signing its handshake with `key`.
std::shared_ptr<SocketEndpoint> server_with(asio::any_io_executor executor,
                                            std::shared_ptr<const quic::CertifiedKey> certificate,
                                            std::shared_ptr<const quic::CertifiedKey> key,
                                            std::vector<std::string> alpn = {"quorvane/1"}) {
    // The same object as `certificate` and `key` gives an honest server. Two different ones give a
    // server that shows a certificate whose private key it does not hold, as the forged case below
    // needs.
    ServerConfig server{*quic::ServerCryptoConfig::create(certificate, key, std::move(alpn)),
                        peer_transport_config()};
    return std::make_shared<SocketEndpoint>(
        *open_endpoint(std::move(executor), test::loopback(0), std::move(server)));
}

TEST_F(QuicEndpoint, AnyCertificateIsAcceptedButTheHandshakeSignatureIsChecked) {
    const auto now = std::chrono::system_clock::now();
    auto other_name = *quic::generate_self_signed("example.invalid");
    // Valid from 48 to 24 hours ago, so it ran out a full day before the test and a small clock
    // difference cannot make it current.
    auto expired = *quic::generate_self_signed("quorvane", now - 48h, now - 24h);
    auto foreign_key = *quic::generate_self_signed("quorvane");
    auto named_elsewhere = server_with(runner.executor(), other_name, other_name);
    auto outdated = server_with(runner.executor(), expired, expired);
    // Shows `other_name` but signs with the key of `foreign_key`. Since `named_elsewhere` shows
    // the same certificate and is accepted, the failure can come only from the signature.
    auto forged = server_with(runner.executor(), other_name, foreign_key);
    runner.run([&]() -> asio::awaitable<void> {
        auto first = co_await connect_peer(test::loopback(named_elsewhere->local_addr()->port()));
        EXPECT_TRUE(first) << first.error().full();
        auto second = co_await connect_peer(test::loopback(outdated->local_addr()->port()));
        EXPECT_TRUE(second) << second.error().full();

        const auto before = std::chrono::steady_clock::now();
        const auto address = test::loopback(forged->local_addr()->port());
        auto third = co_await connect_peer(address);
        CO_ASSERT_FALSE(third);
        // message() is the outermost context and root() the innermost cause, so the two checks
        // together pin both ends of the chain without fixing what lies between.
        EXPECT_EQ(third.error().message(), fmt::format("не удалось подключиться к {}", address));
        EXPECT_EQ(third.error().root(),
                  "установление TLS не удалось: подпись не сходится (код 51)");
        // The bad signature has to end the dial itself; the bound tells that apart from an attempt
        // that merely runs into a timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    }());
}

// A certificate authority of a test, and certificates it issues.
std::shared_ptr<const quic::CertifiedKey> make_certificate(std::string_view name, bool authority,
                                                           const quic::CertifiedKey* issuer) {
    // A null `issuer` makes the certificate sign itself, which is how the authorities are made.
    // The issuer is only used during the call. Neither handle is released here, because both are
    // passed on to the CertifiedKey at the end.
    gnutls_x509_privkey_t key;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_t certificate;
    gnutls_x509_crt_init(&certificate);
    // Gives 01 01 for an authority and 01 02 for anything else. An issuer and a serial together
    // identify a certificate, so a second certificate from the same authority would need another
    // serial.
    const unsigned char serial[] = {0x01, static_cast<unsigned char>(authority ? 1 : 2)};
    const auto now = std::time(nullptr);
    gnutls_x509_crt_set_version(certificate, 3);
    gnutls_x509_crt_set_serial(certificate, serial, sizeof(serial));
    // An hour on each side of now, so a small step of the clock does not put the certificate
    // outside its validity.
    gnutls_x509_crt_set_activation_time(certificate, now - 3600);
    gnutls_x509_crt_set_expiration_time(certificate, now + 3600);
    gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                  static_cast<unsigned>(name.size()));
    // Host names are matched against the alternative names, so a server's certificate carries its
    // name there as well as in the subject. An authority is not dialled by name and needs none.
    if (!authority) {
        gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_DNSNAME, name.data(),
                                             static_cast<unsigned>(name.size()), GNUTLS_FSAN_SET);
    }
    gnutls_x509_crt_set_key(certificate, key);
    // The -1 leaves out any limit on the length of the chain below an authority.
    gnutls_x509_crt_set_basic_constraints(certificate, authority ? 1 : 0, -1);
    // A chain is accepted only if its authority may sign certificates, whereas a server's key only
    // has to sign the handshake.
    gnutls_x509_crt_set_key_usage(
        certificate, authority ? GNUTLS_KEY_KEY_CERT_SIGN : GNUTLS_KEY_DIGITAL_SIGNATURE);
    // Signing comes last because the signature covers all the fields set above; a change made
    // after it would invalidate the certificate.
    if (issuer != nullptr) {
        gnutls_x509_crt_sign2(certificate, issuer->certificate(), issuer->key(), GNUTLS_DIG_SHA256,
                              0);
    } else {
        gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA256, 0);
    }
    return std::make_shared<const quic::CertifiedKey>(certificate, key);
}

std::string pem_of(const quic::CertifiedKey& key) {
    // GnuTLS allocates the PEM text for `out`, so it is copied into the string and then released
    // with gnutls_free.
    gnutls_datum_t out{};
    gnutls_x509_crt_export2(key.certificate(), GNUTLS_X509_FMT_PEM, &out);
    std::string pem(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return pem;
}

TEST_F(QuicEndpoint, TrustAnchorsWhenGivenMustVouchForTheServer) {
    auto authority = make_certificate("Quorvane test CA", true, nullptr);
    auto stranger = make_certificate("Another CA", true, nullptr);
    auto issued = make_certificate("quorvane", false, authority.get());
    auto server = server_with(runner.executor(), issued, issued, {"quorvane-rv/1"});
    // Both configurations offer the same ALPN and go to the same server. They differ only in the
    // anchor: `trusted` has the issuer of the server's certificate, `untrusted` an unrelated
    // authority.
    const auto trusted = ClientConfig{*client_crypto_config({"quorvane-rv/1"}, pem_of(*authority)),
                                      peer_transport_config()};
    const auto untrusted = ClientConfig{*client_crypto_config({"quorvane-rv/1"}, pem_of(*stranger)),
                                        peer_transport_config()};
    runner.run([&]() -> asio::awaitable<void> {
        auto good = co_await test::connect_pair(*server, trusted);
        EXPECT_TRUE(good) << good.error().full();
        auto bad = co_await test::connect_pair(*server, untrusted);
        EXPECT_FALSE(bad);
    }());
    // Anchors that are not PEM fail while the configuration is built, before anything is dialled.
    EXPECT_FALSE(client_crypto_config({"quorvane-rv/1"}, std::string("not a certificate")));
}

TEST_F(QuicEndpoint, TheHandshakeFailsWithoutACommonAlpn) {
    auto host = *open_host_endpoint(runner.executor(), 0, false);
    // The host is left with its usual protocol while this client offers only the ID-server one, so
    // the two lists share nothing.
    const auto rendezvous = test::client_config(nullptr, {"quorvane-rv/1"});
    runner.run([&]() -> asio::awaitable<void> {
        auto pair = co_await test::connect_pair(*host, rendezvous);
        CO_ASSERT_FALSE(pair);
        // The host is the side that refuses, so the client sees a close from its peer. Only the
        // beginning is compared, as the reason and code follow it.
        EXPECT_TRUE(pair.error().full().starts_with("другая сторона прервала соединение"))
            << pair.error().full();
    }());
}

TEST(QuicTransportParameters, TheGreaseQuicBitParameterIsRemovedAndNothingElse) {
    // initial_max_data (0x04) = 1000, grease_quic_bit (0x2ab2, empty), max_idle_timeout (0x01).
    const std::vector<uint8_t> parameters{0x04, 0x02, 0x43, 0xE8, 0x6A,
                                          0xB2, 0x00, 0x01, 0x01, 0x0A};
    // An id above 63 takes a two-byte varint with 0x4000 added, so 0x2ab2 is written 6A B2. With
    // its zero length that makes three bytes, and the list shrinks from ten to seven; the entries
    // on both sides keep their bytes and order.
    EXPECT_EQ(quic::without_grease_quic_bit(parameters),
              (std::vector<uint8_t>{0x04, 0x02, 0x43, 0xE8, 0x01, 0x01, 0x0A}));
    const std::vector<uint8_t> without{0x04, 0x02, 0x43, 0xE8};
    EXPECT_EQ(quic::without_grease_quic_bit(without), without);
    // A damaged list stays as it is, for the transport to refuse.
    const std::vector<uint8_t> damaged{0x6A, 0xB2, 0x05, 0x01};
    // The entry announces a length of 5, but a single byte follows it, so there is no whole entry
    // to cut out.
    EXPECT_EQ(quic::without_grease_quic_bit(damaged), damaged);
}

// A peer that announces greasing of the fixed bit, as a foreign stack may.
std::shared_ptr<const TransportConfig> greasing_peer() {
    // A copy, so that setting the switch leaves the configuration used by other endpoints alone.
    TransportConfig config = *peer_transport_config();
    config.announce_grease_quic_bit_for_tests = true;
    return std::make_shared<const TransportConfig>(config);
}

// What a peer on a standard stack is told by each of our sides: the host, a viewer and the
// ID-server client (relays and wake helpers are reached as ID servers are).
TEST_F(QuicEndpoint, NoSideTellsAStandardPeerThatItMayClearTheFixedBit) {
    auto host = open_host_endpoint(runner.executor(), 0, false);
    ASSERT_TRUE(host);
    // Here the standard stack is the client and our host the server; further down the roles are
    // reversed, with our viewer and our ID-server client dialling standard servers.
    auto viewer = test::GreasingQuicPeer::connect(test::loopback((*host)->local_addr()->port()),
                                                  std::string(kPeerAlpn));
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->established(10s));

    auto self_signed = quic::generate_self_signed(kServerName);
    ASSERT_TRUE(self_signed);
    auto host_fixture = test::GreasingQuicPeer::serve(*self_signed, std::string(kPeerAlpn));
    ASSERT_TRUE(host_fixture);
    // connect_server_quic is given anchors to check against, so this server needs a certificate
    // issued by the test's CA. For the viewer's peer a self-signed one is enough, because
    // connect_peer accepts any certificate.
    auto ca = test::make_test_ca("Quorvane test ID servers");
    ASSERT_TRUE(ca);
    auto issued = test::issue_certificate(*ca, kServerName);
    ASSERT_TRUE(issued);
    auto id_server = test::GreasingQuicPeer::serve(*issued, std::string(kRendezvousAlpn));
    ASSERT_TRUE(id_server);
    runner.run([&]() -> asio::awaitable<void> {
        auto to_host = co_await connect_peer(host_fixture->local_address());
        EXPECT_TRUE(to_host) << to_host.error().full();
        auto endpoint = bind_endpoint(co_await asio::this_coro::executor, false);
        CO_ASSERT_TRUE(endpoint);
        auto to_server =
            co_await connect_server_quic(*endpoint, id_server->local_address(), ca->pem);
        EXPECT_TRUE(to_server) << to_server.error().full();
    }());

    // Each of our sides is paired with the peer that heard it: what the host announces is read
    // from the standard viewer, what the viewer announces from the standard host.
    const std::pair<const char*, test::GreasingQuicPeer*> told[] = {
        {"host", viewer.get()},
        {"viewer", host_fixture.get()},
        {"ID-server client", id_server.get()}};
    for (const auto& [side, peer] : told) {
        const auto parameters = peer->peer_parameters();
        ASSERT_TRUE(parameters) << side;
        EXPECT_EQ(parameters->grease_quic_bit, 0) << side;
        // Without this, a peer that had sent nothing would pass the next check with its count of
        // zero.
        EXPECT_GT(peer->datagrams_sent(), 0u) << side;
        EXPECT_EQ(peer->datagrams_without_fixed_bit(), 0u) << side;
    }
}

// The counterpart of the test above: it shows that the peer does clear the bit once it is told it
// may, and that its counter notices. Otherwise the zeros expected there could come from a peer
// that never greases.
TEST_F(QuicEndpoint, TheTestSwitchAnnouncesGreasingAndAStandardPeerThenClearsTheFixedBit) {
    auto server = test::open_server(runner.executor(), greasing_peer());
    ASSERT_TRUE(server);
    auto peer = test::GreasingQuicPeer::connect(test::loopback((*server)->local_addr()->port()),
                                                std::string(kPeerAlpn));
    ASSERT_TRUE(peer);
    // The peer's handshake ends once the server's Finished is in; its own last flight,
    // without the fixed bit, never gets through.
    ASSERT_TRUE(peer->established(10s));
    const auto parameters = peer->peer_parameters();
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->grease_quic_bit, 1);
    EXPECT_GT(peer->datagrams_without_fixed_bit(), 0u);
}

TEST_F(QuicEndpoint, EveryPacketOnTheWireHasTheFixedBitEvenTowardsAGreasingPeer) {
    // The server announces greasing, so a client that followed the announcement would be free to
    // clear the bit.
    auto server = *test::open_server(runner.executor(), greasing_peer());
    const auto config = test::client_config(nullptr);
    std::vector<test::SeenDatagram> seen;
    // Each connection decides afresh whether it would grease: several of them
    // make sure a side that honoured the peer's wish would show.
    for (int round = 0; round < 8; ++round) {
        // The client dials the proxy instead of the server, which lets the test see the first byte
        // of each datagram in both directions as it was sent.
        test::UdpProxy proxy(test::loopback(server->local_addr()->port()));
        runner.run([&]() -> asio::awaitable<void> {
            auto endpoint = bind_endpoint(co_await asio::this_coro::executor, false);
            CO_ASSERT_TRUE(endpoint);
            auto connecting = endpoint_connect(endpoint->endpoint, config, proxy.address());
            CO_ASSERT_TRUE(connecting);
            auto client = co_await connecting->established();
            CO_ASSERT_TRUE(client);
            auto accepted = co_await server->endpoint.accept();
            CO_ASSERT_TRUE(accepted);
            auto stream = co_await client->open_bi();
            CO_ASSERT_TRUE(stream);
            EXPECT_TRUE(co_await stream->send.write_all(pattern(50'000, 1)));
            EXPECT_TRUE(co_await stream->send.finish());
            // Comes after the client's write because opening a QUIC stream sends nothing by
            // itself; the server learns of the stream when its first data arrives.
            auto incoming = co_await accepted->accept_bi();
            CO_ASSERT_TRUE(incoming);
            // The limit of 1 MiB is far above the 50'000 bytes sent, so it does not cut the read
            // short.
            auto got = co_await incoming->recv.read_to_end(1 << 20);
            CO_ASSERT_TRUE(got);
            EXPECT_TRUE(co_await incoming->send.write_all(*got));
            EXPECT_TRUE(co_await incoming->send.finish());
            auto back = co_await stream->recv.read_to_end(1 << 20);
            EXPECT_TRUE(back && back->size() == 50'000);
            client->close(0, "bye");
            // Waits until the server has seen the close, so the end of the connection also passes
            // through the proxy before its record is read.
            co_await accepted->closed();
        }());
        // Taken before the round ends, because the proxy and its record go with it.
        auto round_seen = proxy.seen();
        seen.insert(seen.end(), round_seen.begin(), round_seen.end());
    }
    // Counted per side, so that one side's traffic cannot make up for silence from the other.
    size_t from_client = 0;
    size_t from_server = 0;
    for (const auto& datagram : seen) {
        EXPECT_NE(datagram.first_byte & kQuicFixedBit, 0)
            << (datagram.from_server ? "server" : "client") << " sent first byte "
            << static_cast<int>(datagram.first_byte);
        (datagram.from_server ? from_server : from_client)++;
    }
    // Each round carries 50'000 bytes each way. At no more than about 1450 bytes a datagram that
    // is at least 35 of them, or 280 over eight rounds, so 100 leaves ample room.
    EXPECT_GT(from_client, 100u);
    EXPECT_GT(from_server, 100u);
}

}  // namespace
}  // namespace quorvane::net
