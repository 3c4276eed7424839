// `quorvane wake` on a private network of namespaces: a sleeping PC on the host's home
// network, a real `quorvane host` beside it as the wake helper, a fake ID server on the
// internet and the viewer behind its own router.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/runtime/runtime.h"
#include "net/device_key.h"
#include "net/servers.h"
#include "net/socket_address.h"
#include "net/wol/beacon.h"
#include "net/wol/mac.h"
#include "net/wol/wake_store.h"
#include "proto/compact.h"
#include "support/desktop/run_binary.h"
#include "support/nat_network.h"
#include "support/net/fake_id_server.h"
#include "support/net/test_ca.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::net::SocketAddress;
using quorvane::net::test::FakeIdServer;
using quorvane::proto::RvClientMessage;
using test::NatNetwork;
using test::NetSpot;

// An upper limit for polling, not a fixed delay: the waits end as soon as their condition holds.
constexpr auto kPatience = 120s;
// The same MAC appears without colons in the grants and neighbour checks, and as bytes in
// packets_seen(). All of these have to change together.
constexpr const char* kSleepingMac = "02:00:00:00:00:05";
constexpr const char* kHelped =
    "Устройство в сети этого ПК подтвердило отправку. Ждём появления компьютера в сети.\n";

// Gives each test its own network, ID server and folder of settings. Programs run as child
// processes inside a chosen network spot, and the tests judge them by their output, by what the
// server received and by the packets that reached the sleeping PC's socket.
class WakeLan : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        net_ = NatNetwork::create(why_not);
        // Where the namespaces cannot be created the test is skipped with the reason, and its body
        // does not run.
        if (!net_) {
            GTEST_SKIP() << why_not;
        }
        auto ca = quorvane::net::test::make_test_ca("Quorvane test ID servers");
        ASSERT_TRUE(ca);
        // The stream closes at once, so the certificate is on disk before a child process reads it
        // through the path in environment().
        std::ofstream(home_.path() / "id-servers.pem") << ca->pem;
        ca_ = std::move(*ca);
        // A socket belongs to the network it was opened in, so the server has to be started from
        // inside the internet spot.
        net_->within(NetSpot::internet, [&] {
            auto started =
                FakeIdServer::start(runtime_.executor(), *ca_,
                                    {.address = NatNetwork::internet_address(1), .wake = true});
            ASSERT_TRUE(started) << started.error().full();
            server_ = std::move(*started);
        });
        // A failed assertion inside the lambda leaves only the lambda. This second check stops
        // SetUp itself before the server is used.
        ASSERT_TRUE(server_);
        // This text is passed to --server and is also part of the profile key and the list of
        // servers, so that the child finds the profile saved for it.
        server_text_ = fmt::format("{}", server_->udp_address());
        // Bound from the start, so packets wait in the socket's queue until packets_seen() reads
        // them.
        sleeping_pc_ =
            net_->udp_socket(NetSpot::sleeping, SocketAddress(asio::ip::address_v4::any(), 9));
        // 300,000 microseconds, or 0.3 seconds. Without a limit the read in packets_seen() would
        // block for good once the queue is empty.
        const timeval wait{0, 300'000};
        ::setsockopt(sleeping_pc_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }

    std::map<std::string, std::string> environment(const std::string& who) const {
        // Each name has its own base folder: runs under one name share their settings, while runs
        // under different names see nothing of each other.
        const fs::path base = home_.path() / who;
        return {{"HOME", (base / "home").string()},
                {"XDG_CONFIG_HOME", (base / "config").string()},
                {"XDG_CACHE_HOME", (base / "cache").string()},
                {"XDG_STATE_HOME", (base / "state").string()},
                {"QUORVANE_LOG", ""},
                {"QUORVANE_TEST_RV_ANCHORS", (home_.path() / "id-servers.pem").string()},
                {"QUORVANE_TEST_ID_SERVERS", ""},
                {"QUORVANE_TEST_ANY_ETHERNET_IS_HARDWARE", "1"}};
    }

    // Saves the profile of computer 123456789 in `who`'s wake file.
    void save_profile(const std::string& who, const quorvane::net::wol::Profile& profile) {
        // The folder has to match XDG_CONFIG_HOME from environment() with "quorvane" added, or the
        // child would not find the profile.
        auto store =
            quorvane::net::wol::open_wake_store(home_.path() / who / "config" / "quorvane");
        store.profiles[quorvane::net::computer_key(server_text_, "123456789")] = profile;
        ASSERT_TRUE(quorvane::net::wol::save_wake_store(store));
    }

    // The viewer's profile after a session with the sleeping PC: its grant and servers.
    quorvane::net::wol::Profile automatic_profile() const {
        const auto wake_key = *quorvane::net::load_device_key();
        quorvane::proto::Grant grant;
        grant.target = quorvane::net::copy_public_key(sleeping_key_);
        // The grant names the public half of the key whose private text goes into the profile
        // below. With two different keys the viewer could not prove that the grant is its own.
        grant.viewer = quorvane::net::copy_public_key(wake_key);
        grant.macs = {"020000000005"};
        grant.expires = quorvane::net::wol::unix_now_seconds() + 3600;
        // Signed last, over the finished fields, with the private half of the key named as the
        // target: the sleeping PC itself gives the permission.
        grant.signature = quorvane::net::sign_ed25519(
            sleeping_key_, quorvane::net::wol::grant_signing_bytes(grant));
        // The mode keeps its default here; a test that wants another one sets it on the returned
        // profile.
        quorvane::net::wol::Profile profile;
        profile.mac = kSleepingMac;
        profile.access.private_key = quorvane::net::device_key_text(wake_key);
        profile.access.grant = grant;
        profile.access.servers = {server_text_};
        return profile;
    }

    // Runs the command to its end inside the given spot. The result leaves the lambda through the
    // captured variable, and the caller can then check the exit code, output and packets.
    test::ProgramRun wake_from(NetSpot spot, const std::string& who) {
        test::ProgramRun run;
        net_->within(spot, [&] {
            run = test::run_quorvane({"wake", "123456789", "--server", server_text_},
                                     environment(who));
        });
        return run;
    }

    // Magic packets for the sleeping PC's MAC that reached it.
    int packets_seen() {
        // Reads until the receive times out, so a call takes at least 0.3 seconds and empties the
        // queue. The next call therefore counts only packets that arrived after this one.
        int seen = 0;
        // Larger than a magic packet, so a longer datagram shows a different length instead of
        // being cut to one that fits.
        std::array<uint8_t, 256> packet{};
        for (;;) {
            const ssize_t got = ::recv(sleeping_pc_.get(), packet.data(), packet.size(), 0);
            if (got < 0) {
                return seen;
            }
            const std::array<uint8_t, 6> mac{0x02, 0, 0, 0, 0, 5};
            // A magic packet is six FF bytes and sixteen copies of the MAC: 6 + 16 * 6 = 102
            // bytes. The first copy starts at 6 and the last at 6 + 15 * 6 = 96; these two are
            // compared. Other datagrams are passed over without ending the count.
            if (got == 102 && packet[0] == 0xFF && std::equal(mac.begin(), mac.end(), &packet[6]) &&
                std::equal(mac.begin(), mac.end(), &packet[96])) {
                ++seen;
            }
        }
    }

    // What the sleeping PC said about itself before it went to sleep, broadcast from
    // `sender` (a fresh socket when none is given).
    void announce_sleeping_pc(const UniqueFd* sender = nullptr) {
        const auto beacon = quorvane::net::wol::sign_beacon(
            sleeping_key_, kSleepingMac, NatNetwork::home_address(NetSpot::sleeping), 24,
            quorvane::net::wol::unix_now_seconds());
        // These two bytes mark the datagram as a beacon; the encoded beacon follows directly. The
        // test of the helper's answer looks for the same two.
        std::vector<uint8_t> datagram{0x00, 0x03};
        const auto payload = quorvane::proto::encode_beacon(beacon);
        datagram.insert(datagram.end(), payload.begin(), payload.end());
        // Declared outside the branch because sender points to it until the datagram is sent.
        UniqueFd fresh;
        if (sender == nullptr) {
            fresh = net_->udp_socket(NetSpot::sleeping,
                                     SocketAddress(NatNetwork::home_address(NetSpot::sleeping), 0));
            sender = &fresh;
        }
        // Linux refuses to send to a broadcast address from a socket without this option.
        const int on = 1;
        ::setsockopt(sender->get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        const auto raw =
            quorvane::net::to_raw(SocketAddress(asio::ip::make_address_v4("10.1.0.255"), 26660));
        (void)::sendto(sender->get(), datagram.data(), datagram.size(), 0, raw.data(), raw.length);
    }

    std::unique_ptr<test::QuorvaneChild> start_helper_host() {
        std::unique_ptr<test::QuorvaneChild> host;
        net_->within(NetSpot::host, [&] {
            host = std::make_unique<test::QuorvaneChild>(
                std::vector<std::string>{"host", "--port", "26660", "--password", "secret",
                                         "--server", server_text_},
                environment("helper"));
        });
        // Returns once the host has its ID from the server. A function with a return value cannot
        // use ASSERT, so callers check HasFailure() before they go on.
        EXPECT_TRUE(host->wait_for_err("сервер ID: этот компьютер — ", kPatience)) << host->err();
        return host;
    }

    bool helper_reports_sleeping_pc() const {
        const auto key = quorvane::net::copy_public_key(sleeping_key_);
        // Searches all the neighbour lists received so far, not just the latest, so once this is
        // true it stays true. The key and the MAC must match in the same entry.
        for (const auto& message : server_->received(
                 quorvane::net::test::client_kind<RvClientMessage::WakeNeighbours>())) {
            for (const auto& [neighbour, mac] :
                 std::get<RvClientMessage::WakeNeighbours>(message.value).neighbours) {
                if (neighbour == key && mac == "020000000005") {
                    return true;
                }
            }
        }
        return false;
    }

    // Members are destroyed from the last to the first, so the runtime outlives the server that
    // runs on it, and the network outlives the sockets opened in it.
    Runtime runtime_{RuntimeFlavor::MultiThread, 2};
    test::TempDir home_;
    std::unique_ptr<NatNetwork> net_;
    std::optional<quorvane::net::test::TestCa> ca_;
    std::unique_ptr<FakeIdServer> server_;
    std::string server_text_;
    UniqueFd sleeping_pc_;
    // The sleeping PC's identity for the whole test: it signs both the beacons and the grants, and
    // the helper's reports are matched against its public half.
    quorvane::net::DeviceKey sleeping_key_ = *quorvane::net::load_device_key();
};

TEST_F(WakeLan, LocalModeSendsIntoThisPcsOwnNetwork) {
    auto profile = automatic_profile();
    profile.mode = quorvane::net::wol::WakeMode::Local;
    // Local mode sends to this address, the broadcast of the network that the command itself runs
    // in. That is why the command is started at the host's spot.
    profile.destination = "10.1.0.255:9";
    save_profile("neighbour", profile);
    const auto run = wake_from(NetSpot::host, "neighbour");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "Пакеты отправлены из вашей сети. Доставка на ПК пока не подтверждена.\n");
    // One wake sends three packets. The exit code of 0 reports the sending only, so the socket has
    // to show that they arrived.
    EXPECT_EQ(packets_seen(), 3);
}

TEST_F(WakeLan, HelperHostOnTheSleepingPcsNetworkWakesItForAViewerElsewhere) {
    const auto host = start_helper_host();
    ASSERT_FALSE(HasFailure());

    // The helper hears the sleeping PC's beacon once it knows its own network (its gateway's
    // MAC included) and reports it to the server with its next neighbour list.
    ASSERT_TRUE(quorvane::net::test::eventually(
        [&] {
            // Announces again at every attempt, because a beacon that comes before the helper is
            // ready for it has no effect.
            announce_sleeping_pc();
            return helper_reports_sleeping_pc();
        },
        kPatience))
        << host->err();

    save_profile("viewer", automatic_profile());
    // The viewer is behind another router and its profile holds no relay, only a grant and a
    // server. The request therefore goes through the ID server to the helper, which sends the
    // packets at home.
    const auto woken = wake_from(NetSpot::viewer, "viewer");
    EXPECT_EQ(woken.exit_code, 0) << woken.err;
    EXPECT_EQ(woken.out, kHelped);
    EXPECT_EQ(packets_seen(), 3);
    EXPECT_TRUE(
        host->wait_for_err("WOL: три пакета для 020000000005 отправлены из 10.1.0.2", kPatience))
        << host->err();

    // Another request for the same PC at once: the helper refuses it and sends nothing.
    save_profile("viewer", automatic_profile());
    const auto again = wake_from(NetSpot::viewer, "viewer");
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("Найденный посредник пока не смог отправить пакет: Повторите "
                             "запрос через 5 секунд"),
              std::string::npos)
        << again.err;
    // The count after the first wake emptied the queue, so zero here means that the refused
    // request sent nothing.
    EXPECT_EQ(packets_seen(), 0);
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// A helper that meets a new neighbour answers it at once, straight to the address and port
// its beacon came from, so the newcomer need not wait for the next broadcast round.
TEST_F(WakeLan, HelperAnswersANewNeighboursBeaconDirectly) {
    const auto host = start_helper_host();
    ASSERT_FALSE(HasFailure());
    // One socket serves for the whole test. The answer goes to the port the beacon came from, so a
    // fresh socket per beacon would lose it.
    const auto own = net_->udp_socket(
        NetSpot::sleeping, SocketAddress(NatNetwork::home_address(NetSpot::sleeping), 0));
    // Limits each attempt to 0.3 seconds of waiting, after which the poll sends the beacon again.
    const timeval wait{0, 300'000};
    ::setsockopt(own.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    std::optional<quorvane::proto::Beacon> answer;
    sockaddr_in from{};
    ASSERT_TRUE(quorvane::net::test::eventually(
        [&] {
            announce_sleeping_pc(&own);
            std::array<uint8_t, 2048> datagram{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(own.get(), datagram.data(), datagram.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            // The length check also covers a timeout, where got is -1. A datagram of another kind,
            // or one that does not decode, leaves the answer empty and the polling goes on.
            if (got > 2 && datagram[0] == 0x00 && datagram[1] == 0x03) {
                auto decoded = quorvane::proto::decode_beacon(
                    std::span<const uint8_t>(datagram.data() + 2, static_cast<size_t>(got - 2)));
                if (decoded) {
                    answer = std::move(*decoded);
                }
            }
            return answer.has_value();
        },
        kPatience))
        << host->err();
    // The answer is the helper's own beacon, not an echo: it is validly signed and gives the
    // host's address and prefix.
    EXPECT_TRUE(quorvane::net::wol::verify_beacon(*answer));
    EXPECT_EQ(answer->ip, NatNetwork::home_address(NetSpot::host));
    EXPECT_EQ(answer->prefix, 24);
    EXPECT_EQ(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)),
              NatNetwork::home_address(NetSpot::host));
    // The helper answers from the port it listens on, so the newcomer learns an address that it
    // can write back to.
    EXPECT_EQ(ntohs(from.sin_port), 26660);
    EXPECT_TRUE(
        quorvane::net::test::eventually([&] { return helper_reports_sleeping_pc(); }, kPatience));

    // Known from now on: a repeated beacon gets no answer of its own.
    announce_sleeping_pc(&own);
    std::array<uint8_t, 2048> datagram{};
    // A negative result is the receive timeout: no datagram came within 0.3 seconds of the
    // repeated beacon.
    EXPECT_LT(::recv(own.get(), datagram.data(), datagram.size(), 0), 0);
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// Relay mode: the owner runs a relay at home behind the router (its port forwarded); the
// viewer, behind another router, asks it to wake the PC, and the packets go out on the
// sleeping PC's own network. A relay that does not share the viewer's key sends nothing.
TEST_F(WakeLan, RelayAtHomeSendsIntoTheSleepingPcsNetwork) {
    std::array<uint8_t, 32> key{};
    key.fill(0x5A);
    const auto relay_home = NatNetwork::home_address(NetSpot::host);
    std::unique_ptr<FakeIdServer> relay;
    // The relay listens on the host's home address, so its socket has to be opened inside the
    // host's spot.
    net_->within(NetSpot::host, [&] {
        quorvane::net::test::FakeIdServerOptions options;
        options.address = relay_home;
        options.port = 26661;
        options.relay_key = key;
        // Called later, for each accepted request, when the surrounding within() has ended, so it
        // enters the host's spot again itself. It captures only the fixture because it outlives
        // the locals of this block.
        options.relay_send = [this](std::string_view mac) {
            quorvane::Status sent;
            net_->within(NetSpot::host, [&] {
                sent = quorvane::net::wol::send_magic_packet(
                    mac, "10.1.0.255:9", NatNetwork::home_address(NetSpot::host));
            });
            return sent;
        };
        auto started = FakeIdServer::start(runtime_.executor(), *ca_, options);
        ASSERT_TRUE(started) << started.error().full();
        relay = std::move(*started);
    });
    ASSERT_TRUE(relay);
    net_->forward_port(NetSpot::host, 26661, relay_home);

    // The viewer cannot reach the relay's home address, so the profile names the router's outer
    // address; the forwarded port leads from there to the relay.
    const std::string relay_text =
        fmt::format("{}:26661", NatNetwork::router_address(NetSpot::host).to_string());
    quorvane::net::wol::Profile profile;
    profile.mac = kSleepingMac;
    profile.mode = quorvane::net::wol::WakeMode::Relay;
    // The profile stores the key as hex, so the 32 bytes become 64 characters.
    profile.relay = quorvane::net::wol::Relay{relay_text, quorvane::hex_string(key)};
    save_profile("viewer", profile);
    const auto woken = wake_from(NetSpot::viewer, "viewer");
    EXPECT_EQ(woken.exit_code, 0) << woken.err;
    EXPECT_EQ(woken.out, "Посредник " + relay_text +
                             " подтвердил отправку трёх пакетов в свою сеть. Подождите загрузки "
                             "ПК; включение ещё не подтверждено.\n");
    EXPECT_EQ(packets_seen(), 3);

    // Also 64 hex digits, so it is a well-formed key of 32 bytes that simply differs from the
    // relay's. The refusal then comes from the relay and not from reading the profile.
    profile.relay->key = std::string(64, '1');
    save_profile("viewer", profile);
    const auto refused = wake_from(NetSpot::viewer, "viewer");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("Неверный ключ или MAC для этого посредника"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(packets_seen(), 0);
    // Both requests reached the relay, which shows that the second was turned down there and not
    // lost on the way.
    EXPECT_EQ(
        relay->received(quorvane::net::test::client_kind<RvClientMessage::RelayWake>()).size(), 2u);
}

}  // namespace
}  // namespace quorvane
