// The wake client's roads against a fake ID server on loopback: the automatic road through
// a registered helper host whose wake agent knows the sleeping PC, and the relay road.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/runtime/watch.h"
#include "id_server_fixture.h"
#include "net/rendezvous/register_host.h"
#include "net/wol/agent_task.h"
#include "net/wol/beacon.h"
#include "net/wol/wake_client.h"
#include "net/wol/wake_messages.h"
#include "net/wol/wake_store.h"
#include "proto/socket_addr.h"
#include "support/manual_clock.h"
#include "support/nat_network.h"
#include "support/net/raw_udp.h"
#include "support/shown_text.h"
#include "support/temp_dir.h"

namespace quorvane::net::wol {
namespace {

using namespace std::chrono_literals;
using quorvane::proto::Grant;
using quorvane::proto::Ipv4Addr;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;
using test::client_kind;

const std::string kNetwork = "AA:00:00:00:00:02/001122334455/167772160/24";
const std::string kSleepingMac = "0A:1B:2C:3D:4E:5F";

// A UDP listener on loopback that counts magic packets.
class PacketListener {
  public:
    PacketListener() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        const timeval wait{0, 200'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~PacketListener() { ::close(fd_); }
    std::string destination() const { return "127.0.0.1:" + std::to_string(port_); }
    // The 102-byte packets that arrived (waiting briefly after the last).
    int count() {
        int packets = 0;
        std::array<uint8_t, 256> buffer{};
        while (::recv(fd_, buffer.data(), buffer.size(), 0) == 102) {
            ++packets;
        }
        return packets;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class WolRoadsTest : public test::IdServerTest {
  protected:
    test::FakeIdServerOptions server_options() const override {
        test::FakeIdServerOptions options;
        options.wake = true;
        return options;
    }

    void SetUp() override {
        IdServerTest::SetUp();
        helper_key_ = std::make_shared<const DeviceKey>(*load_device_key());
        auto endpoint = bind_endpoint(runtime_.executor(), false);
        ASSERT_TRUE(endpoint);
        helper_endpoint_ = std::make_shared<SocketEndpoint>(std::move(*endpoint));
    }

    // The helper host: its wake agent on network 10.0.0.2/24, knowing the sleeping PC, and
    // its registration on the fixture's server.
    void start_helper() {
        AgentServices services;
        services.send_packets = [this](std::string_view mac, std::string_view destination,
                                       Ipv4Addr local) -> quorvane::Status {
            std::lock_guard lock(mutex_);
            sends_.push_back(std::string(mac) + " " + std::string(destination) + " " +
                             local.to_string());
            return {};
        };
        NetworkLister networks = [] {
            return quorvane::Result<std::vector<LocalNetwork>>(std::vector<LocalNetwork>{
                {"AA:00:00:00:00:02", kNetwork, asio::ip::make_address_v4("10.0.0.2"), 24}});
        };
        agent_ = start_wake_agent(runtime_.executor(), helper_endpoint_, helper_key_,
                                  agent_dir_.path(), networks, services);
        ASSERT_TRUE(test::eventually([&] { return !snapshot_local_networks(*agent_).empty(); }));
        agent_->neighbours.lock()->push_back(
            Neighbour{sign_beacon(sleeping_, kSleepingMac, asio::ip::make_address_v4("10.0.0.5"),
                                  24, unix_now_seconds()),
                      kNetwork});

        auto [sender, receiver] = quorvane::make_unbounded_channel<rendezvous::RegistrationEvent>();
        events_ = std::move(receiver);
        auto [routes_sender, routes_receiver] = quorvane::make_watch<rendezvous::RelayRoutes>({});
        routes_ = std::move(routes_sender);
        rendezvous::RendezvousLimits limits;
        limits.neighbours_period = 200ms;
        registration_ = runtime_.spawn(rendezvous::register_host(
            server_->udp_address(), helper_endpoint_, helper_key_, std::move(sender),
            std::move(routes_receiver), agent_, limits));
        ASSERT_TRUE(test::eventually([&] {
            for (const auto& message :
                 server_->received(client_kind<RvClientMessage::WakeNeighbours>())) {
                if (!std::get<RvClientMessage::WakeNeighbours>(message.value).neighbours.empty()) {
                    return true;
                }
            }
            return false;
        }));
    }

    // The viewer's profile of the sleeping PC after a session: wake key, grant and servers.
    Profile viewer_profile(uint64_t expires_in = 3600) const {
        const DeviceKey wake_key = *load_device_key();
        Grant grant;
        grant.target = copy_public_key(sleeping_);
        grant.viewer = copy_public_key(wake_key);
        grant.macs = {"0a1b2c3d4e5f"};
        grant.expires = unix_now_seconds() + expires_in;
        grant.signature = sign_ed25519(sleeping_, grant_signing_bytes(grant));
        Profile profile;
        profile.mac = kSleepingMac;
        profile.mode = WakeMode::Auto;
        profile.access.private_key = device_key_text(wake_key);
        profile.access.grant = grant;
        profile.access.servers = {quorvane::proto::socket_addr_text(server_->udp_address())};
        return profile;
    }

    std::string wake(Profile profile, WakeClientLimits limits = {}) {
        auto woken = runtime_.block_on(wake_saved_computer(std::move(profile), limits));
        return woken ? *woken : "ERROR: " + woken.error().message();
    }
    std::vector<std::string> sends() {
        std::lock_guard lock(mutex_);
        return sends_;
    }

    DeviceKey sleeping_ = *load_device_key();
    std::shared_ptr<const DeviceKey> helper_key_;
    std::shared_ptr<SocketEndpoint> helper_endpoint_;
    quorvane::test::TempDir agent_dir_;
    std::shared_ptr<WakeAgent> agent_;
    quorvane::Receiver<rendezvous::RegistrationEvent> events_;
    quorvane::WatchSender<rendezvous::RelayRoutes> routes_;
    quorvane::TaskHandle<void> registration_;
    std::mutex mutex_;
    std::vector<std::string> sends_;
};

TEST_F(WolRoadsTest, HelperOnTheSleepingPcsNetworkSendsAndSignsTheReceipt) {
    start_helper();
    EXPECT_EQ(wake(viewer_profile()),
              "Устройство в сети этого ПК подтвердило отправку. Ждём появления компьютера в сети.");
    EXPECT_EQ(sends(), std::vector<std::string>{"0a1b2c3d4e5f 10.0.0.255:9 10.0.0.2"});

    // A second wake within 5 s is refused by the helper; its text reaches the viewer.
    EXPECT_EQ(wake(viewer_profile()),
              "ERROR: Найденный посредник пока не смог отправить пакет: Повторите запрос через 5 "
              "секунд");
    EXPECT_EQ(sends().size(), 1u);

    // Every connection of the search ends with "wake finished".
    EXPECT_TRUE(test::eventually([&] {
        size_t finished = 0;
        for (const auto& closed : server_->closed()) {
            finished += closed.reason.find("wake finished") != std::string::npos;
        }
        return finished >= 4;
    }));
}

TEST_F(WolRoadsTest, RefusalsOfTheAutomaticRoad) {
    start_helper();
    // An expired grant is refused before any server is asked.
    EXPECT_EQ(wake(viewer_profile(0)),
              "ERROR: Разрешение пробуждения истекло. Подключитесь к ПК ещё раз.");
    EXPECT_TRUE(server_->received(client_kind<RvClientMessage::GetWakeHelpers>()).empty());

    Profile no_grant = viewer_profile();
    no_grant.access.grant.reset();
    no_grant.access.servers.clear();
    EXPECT_EQ(wake(no_grant),
              "ERROR: Подключитесь к этому ПК один раз после обновления Quorvane: разрешение на "
              "пробуждение сохранится автоматически.");
    Profile no_servers = viewer_profile();
    no_servers.access.servers.clear();
    EXPECT_EQ(wake(no_servers), "ERROR: Не сохранены серверы: подключитесь к ПК ещё раз");

    // A PC that no helper reported: the servers answer, but with nobody.
    Profile elsewhere = viewer_profile();
    elsewhere.access.grant->macs = {"102233445566"};
    elsewhere.mac = "10:22:33:44:55:66";
    elsewhere.access.grant->signature =
        sign_ed25519(sleeping_, grant_signing_bytes(*elsewhere.access.grant));
    EXPECT_EQ(wake(elsewhere),
              "ERROR: В сети этого ПК нет доступного помощника. Оставьте там включённым другой "
              "Quorvane или Orange Pi. После обновления оба устройства должны побыть включёнными "
              "вместе около минуты.");

    // A server that never answers.
    server_->script(client_kind<RvClientMessage::GetWakeHelpers>(),
                    test::ConnectionScript::Silence);
    WakeClientLimits short_limits;
    short_limits.query = 1s;
    EXPECT_EQ(wake(viewer_profile(), short_limits),
              "ERROR: Не удалось связаться с серверами пробуждения: Сервер поиска не ответил");
    EXPECT_TRUE(sends().empty());
}

TEST_F(WolRoadsTest, HostileBeaconsAndForgedCommandsChangeNothing) {
    // Beacons count only from inside one of the agent's networks, which loopback never is: a
    // stranger on a home network of namespaces speaks to an agent there, so that a beacon it
    // sends fails for its own fault and not for the network it comes from.
    std::string why_not;
    const auto lan = quorvane::test::NatNetwork::create(why_not);
    if (!lan) {
        GTEST_SKIP() << "no network of namespaces here: " << why_not;
    }
    const auto home = quorvane::test::NatNetwork::home_address(quorvane::test::NetSpot::host);
    std::shared_ptr<SocketEndpoint> at_home;
    lan->within(quorvane::test::NetSpot::host, [&] {
        auto bound = bind_endpoint(runtime_.executor(), false);
        ASSERT_TRUE(bound) << bound.error().full();
        at_home = std::make_shared<SocketEndpoint>(std::move(*bound));
    });
    ASSERT_TRUE(at_home);
    quorvane::test::TempDir home_dir;
    NetworkLister home_networks = [home] {
        return quorvane::Result<std::vector<LocalNetwork>>(std::vector<LocalNetwork>{
            {"AA:00:00:00:00:09", "AA:00:00:00:00:09/000000000009/167837696/24", home, 24}});
    };
    auto home_agent = start_wake_agent(runtime_.executor(), at_home,
                                       std::make_shared<const DeviceKey>(*load_device_key()),
                                       home_dir.path(), home_networks, AgentServices{});
    ASSERT_TRUE(test::eventually([&] { return !snapshot_local_networks(*home_agent).empty(); }));

    // Anyone on the network may send control datagrams: junk, cut beacons, oversized ones and
    // a beacon whose signature does not hold. Last comes a true beacon from the same socket:
    // once it is a neighbour, everything sent before it has been handled (one socket, one
    // agent task, in order).
    const auto stranger_address =
        quorvane::test::NatNetwork::home_address(quorvane::test::NetSpot::sleeping);
    const UniqueFd stranger =
        lan->udp_socket(quorvane::test::NetSpot::sleeping, SocketAddress(stranger_address, 0));
    const SocketAddress agent_address(home, at_home->local_addr()->port());
    const auto send = [&](const std::vector<uint8_t>& datagram) {
        const auto raw = to_raw(agent_address);
        ASSERT_EQ(
            ::sendto(stranger.get(), datagram.data(), datagram.size(), 0, raw.data(), raw.length),
            static_cast<ssize_t>(datagram.size()));
    };
    const DeviceKey forger = *load_device_key();
    const DeviceKey neighbour = *load_device_key();
    const auto control = [](std::vector<uint8_t> payload) {
        payload.insert(payload.begin(), {0x00, 0x03});
        return payload;
    };
    auto forged_beacon = quorvane::proto::encode_beacon(
        sign_beacon(forger, "AA:00:00:00:00:0F", stranger_address, 24, unix_now_seconds()));
    forged_beacon.back() ^= 1;
    const auto forged = control(forged_beacon);
    const auto genuine = control(quorvane::proto::encode_beacon(
        sign_beacon(neighbour, "AA:00:00:00:00:0E", stranger_address, 24, unix_now_seconds())));
    std::vector<std::vector<uint8_t>> datagrams = {
        {0x00, 0x03}, {0x00, 0x03, 0xFF, 0xFF, 0xFF}, std::vector<uint8_t>(1200, 0x00)};
    datagrams[2][1] = 0x03;
    datagrams.push_back(forged);
    datagrams.push_back(std::vector<uint8_t>(forged.begin(), forged.end() - 10));
    datagrams.push_back(genuine);
    for (const auto& datagram : datagrams) {
        send(datagram);
    }
    const auto listed = [&](const DeviceKey& key) {
        const auto list = home_agent->neighbours.lock();
        return std::count_if(list->begin(), list->end(), [&](const Neighbour& n) {
            return n.beacon.key == copy_public_key(key);
        });
    };
    ASSERT_TRUE(test::eventually([&] { return listed(neighbour) == 1; }));
    EXPECT_EQ(listed(forger), 0);
    EXPECT_EQ(home_agent->neighbours.lock()->size(), 1u);
    home_agent.reset();
    close_endpoint(*at_home, "test over");

    start_helper();
    const size_t known = agent_->neighbours.lock()->size();

    // A server that pushes a request the sleeping PC never granted.
    const auto ids = server_->registered_ids();
    ASSERT_EQ(ids.size(), 1u);
    Profile profile = viewer_profile();
    const DeviceKey wake_key = *parse_device_key_text(profile.access.private_key);
    Grant forged_grant = *profile.access.grant;
    forged_grant.expires += 1;
    const auto request =
        sign_wake_request(forged_grant, "0a1b2c3d4e5f", unix_now_seconds(), 1, wake_key);
    ASSERT_TRUE(server_->push(ids[0], RvServerMessage::WakeCommand{42, request}));
    ASSERT_TRUE(test::eventually(
        [&] { return !server_->received(client_kind<RvClientMessage::WakeJobDone>()).empty(); }));
    const auto done = std::get<RvClientMessage::WakeJobDone>(
        server_->received(client_kind<RvClientMessage::WakeJobDone>())[0].value);
    EXPECT_EQ(done.job, 42u);
    const auto* failed = std::get_if<quorvane::proto::WakeJobResult::Failed>(&done.result.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, "Подпись разрешения не совпала");

    // The agent still serves a genuine request afterwards.
    EXPECT_EQ(wake(viewer_profile()),
              "Устройство в сети этого ПК подтвердило отправку. Ждём появления компьютера в сети.");
    EXPECT_EQ(agent_->neighbours.lock()->size(), known);
    EXPECT_EQ(sends().size(), 1u);
}

// Servers, helpers and relays explain their refusals in words of their own; those words reach
// `wake` and the window only cut and stripped of control characters.
TEST_F(WolRoadsTest, RefusalReasonsOfServersHelpersAndRelaysAreCutAndClean) {
    std::string hostile;
    while (hostile.size() < 100'000) {
        hostile += "отказ\n\r\x1b[2J\x1b]0;title\x07\u009b";
    }
    const RvServerMessage refusal = RvServerMessage::Error{hostile};
    const auto check = [&](const std::string& road, Profile profile) {
        SCOPED_TRACE(road);
        auto woken = runtime_.block_on(wake_saved_computer(std::move(profile), {}));
        ASSERT_FALSE(woken);
        EXPECT_TRUE(quorvane::test::shown_safely(woken.error().message()))
            << woken.error().message().size();
        EXPECT_TRUE(quorvane::test::shown_safely(woken.error().full()))
            << woken.error().full().size();
        EXPECT_NE(woken.error().message().find("отказ[2J]0;title"), std::string::npos)
            << woken.error().message().substr(0, 300);
    };

    // The ID server refuses to list helpers.
    server_->set_answer(client_kind<RvClientMessage::GetWakeHelpers>(), refusal);
    check("server", viewer_profile());

    // It lists a helper, which refuses the wake.
    server_->set_answer(client_kind<RvClientMessage::GetWakeHelpers>(),
                        RvServerMessage::WakeHelpers{{{7, copy_public_key(sleeping_)}}});
    server_->set_answer(client_kind<RvClientMessage::AutoWake>(), refusal);
    check("helper", viewer_profile());

    // A relay refuses.
    test::FakeIdServerOptions options;
    std::array<uint8_t, 32> key{};
    key.fill(0x5A);
    options.relay_key = key;
    auto relay = start_server(options);
    relay->set_answer(client_kind<RvClientMessage::RelayWake>(), refusal);
    Profile relayed;
    relayed.mac = kSleepingMac;
    relayed.relay =
        Relay{quorvane::proto::socket_addr_text(relay->udp_address()), quorvane::hex_string(key)};
    check("relay", relayed);
}

TEST_F(WolRoadsTest, RelayInTheTargetsNetworkSendsAndProvesIt) {
    PacketListener sleeping_pc;
    test::FakeIdServerOptions options;
    std::array<uint8_t, 32> key{};
    key.fill(0x5A);
    options.relay_key = key;
    options.relay_destination = sleeping_pc.destination();
    auto relay = start_server(options);

    Profile profile;
    profile.mac = "0a-1b-2c-3d-4e-5f";
    profile.relay =
        Relay{quorvane::proto::socket_addr_text(relay->udp_address()), quorvane::hex_string(key)};
    EXPECT_EQ(wake(profile), "Посредник " + profile.relay->server +
                                 " подтвердил отправку трёх пакетов в свою сеть. Подождите "
                                 "загрузки ПК; включение ещё не подтверждено.");
    EXPECT_EQ(sleeping_pc.count(), 3);
    const auto asked = relay->received(client_kind<RvClientMessage::RelayWake>());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(std::get<RvClientMessage::RelayWake>(asked[0].value).mac, "0a1b2c3d4e5f");

    // The wrong key: the relay refuses and sends nothing.
    profile.relay->key = std::string(64, '1');
    EXPECT_EQ(wake(profile), "ERROR: Неверный ключ или MAC для этого посредника");
    EXPECT_EQ(sleeping_pc.count(), 0);

    // A confirmation that does not prove the key.
    relay->set_answer(client_kind<RvClientMessage::RelayWake>(),
                      RvServerMessage::WakeSent{std::vector<uint8_t>(32, 7)});
    profile.relay->key = quorvane::hex_string(key);
    EXPECT_EQ(wake(profile), "ERROR: Неверный ключ или MAC для этого посредника");

    Profile no_relay;
    no_relay.mac = "0a-1b-2c-3d-4e-5f";
    no_relay.mode = WakeMode::Relay;
    EXPECT_EQ(wake(no_relay), "ERROR: Посредник не настроен");
}

}  // namespace
}  // namespace quorvane::net::wol

namespace quorvane::net::wol {
namespace {

std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The agent's task rewrites the neighbour file on the first tick after more than 60 s
// without a write, even when nothing changed; the minute runs on a clock moved by hand.
TEST(WakeAgentTask, RewritesTheNeighbourFileAfterAMinuteWithoutAWrite) {
    // Made before the runtime, so the agent's task can read it until the runtime has stopped.
    quorvane::test::ManualClock clock;
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    quorvane::test::TempDir dir;
    AgentServices services;
    services.clock = &clock;
    auto bound = bind_endpoint(runtime.executor(), false);
    ASSERT_TRUE(bound);
    auto endpoint = std::make_shared<SocketEndpoint>(std::move(*bound));
    auto listings = std::make_shared<std::atomic<int>>(0);
    NetworkLister networks = [listings] {
        ++*listings;
        return quorvane::Result<std::vector<LocalNetwork>>(std::vector<LocalNetwork>{
            {"AA:00:00:00:00:02", kNetwork, asio::ip::make_address_v4("10.0.0.2"), 24}});
    };
    const auto key = std::make_shared<const DeviceKey>(*load_device_key());
    auto agent =
        start_wake_agent(runtime.executor(), endpoint, key, dir.path(), networks, services, 5ms);
    const auto file = agent->file.path;
    // A few ticks go by on the moved clock's current minute.
    const auto some_ticks_pass = [&] {
        const int seen = *listings;
        ASSERT_TRUE(test::eventually([&] { return *listings >= seen + 3; }));
    };

    some_ticks_pass();
    clock.advance(60s);
    some_ticks_pass();
    EXPECT_FALSE(std::filesystem::exists(file)) << "written before the minute was over";
    clock.advance(1s);
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(file); }));
    EXPECT_EQ(text_of(file), "[]");

    // A neighbour changed in memory reaches the file with the next such write, not before.
    const DeviceKey other = *load_device_key();
    agent->neighbours.lock()->push_back(
        Neighbour{sign_beacon(other, kSleepingMac, asio::ip::make_address_v4("10.0.0.5"), 24,
                              unix_now_seconds()),
                  kNetwork});
    clock.advance(30s);
    some_ticks_pass();
    EXPECT_EQ(text_of(file), "[]");
    clock.advance(31s);
    ASSERT_TRUE(test::eventually([&] { return text_of(file) != "[]"; }));
    EXPECT_NE(text_of(file).find(kNetwork), std::string::npos);
    agent.reset();
}

}  // namespace
}  // namespace quorvane::net::wol
