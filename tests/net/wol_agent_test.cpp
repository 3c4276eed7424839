// The wake agent's rules: which beacons become neighbours, which neighbours can be woken
// now, and how a wake command is served or refused (with no packet sent).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/device_key.h"
#include "net/wol/beacon.h"
#include "net/wol/mac.h"
#include "net/wol/wake_agent.h"
#include "net/wol/wake_messages.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace quorvane::net::wol {
namespace {

using namespace std::chrono_literals;
using quorvane::proto::Beacon;
using quorvane::proto::Grant;
using quorvane::proto::Ipv4Addr;
using quorvane::proto::Request;

// Beacons, grants and requests are stamped with this Unix time by default, and the fixture's wall
// clock starts at it, so ages and expiries in the tests read as plain offsets from kNow.
constexpr uint64_t kNow = 1'700'000'000;
// Label of the one network the fixture gives the agent. A neighbour accepted from that network has
// to carry exactly this string.
const std::string kNetwork = "AA:00:00:00:00:01/001122334455/12625921/24";

Ipv4Addr ip(const char* text) {
    return asio::ip::make_address_v4(text);
}
// Parses either address family, because one test needs an IPv6 source. Unlike ip(), it does not
// insist on IPv4.
SocketAddress from(const char* text, uint16_t port = 26660) {
    return SocketAddress(asio::ip::make_address(text), port);
}

// One call of the agent's send_packets hook. The two texts are owned copies, since the hook
// receives string views that need not outlive the call.
struct SentPackets {
    std::string mac;
    std::string destination;
    Ipv4Addr local;
};

// Runs a real WakeAgent on replaced surroundings: a settable wall clock, a manual clock, a
// temporary directory for the neighbour file and a sender that only records. Tests feed it through
// hear() and serve(), then look at its lists and at sent.
class WakeAgentTest : public ::testing::Test {
  protected:
    // The hooks capture this and the clock is passed by pointer, so the agent works on the
    // fixture's own fields. Those fields are initialised before this body runs, which is why own
    // and dir can be used here.
    WakeAgentTest() {
        AgentServices services;
        services.unix_now = [this] { return unix_now; };
        services.clock = &clock;
        services.send_packets = [this](std::string_view mac, std::string_view destination,
                                       Ipv4Addr local) -> quorvane::Status {
            // Records the call and reports success, so a served request gets its receipt although
            // nothing reaches a real network.
            sent.push_back({std::string(mac), std::string(destination), local});
            return {};
        };
        agent = std::make_unique<WakeAgent>(
            NeighbourFile{neighbour_file_path(dir.path(), own.public_key())},
            std::make_shared<const DeviceKey>(own), std::vector<Neighbour>{}, services);
        refresh_networks();
    }

    // What the agent's tick does every 10 s; the networks count for 35 s after it.
    void refresh_networks() {
        set_local_networks(*agent,
                           {LocalNetwork{"AA:00:00:00:00:01", kNetwork, ip("192.168.1.20"), 24}});
    }

    Beacon beacon_of(const DeviceKey& key, const char* address = "192.168.1.5", uint8_t prefix = 24,
                     uint64_t at = kNow) const {
        // The beacon is signed after the address, prefix and time are chosen. A variant refused by
        // the agent therefore fails on that field's rule and not on a broken signature.
        return sign_beacon(key, "0A:1B:2C:3D:4E:5F", ip(address), prefix, at);
    }
    BeaconOutcome hear(const Beacon& beacon, const char* source = "192.168.1.5") {
        // Passes encoded bytes, so decoding is exercised too. The default source equals the
        // default address inside the beacon; a test gives another source to make the two disagree.
        return accept_beacon(*agent, from(source), quorvane::proto::encode_beacon(beacon));
    }
    size_t neighbour_count() const { return agent->neighbours.lock()->size(); }

    // The grant names two MACs whatever mac is asked for. That lets a test ask for one outside the
    // grant, or for one that is granted but was never heard as a neighbour.
    Request request(uint64_t nonce = 1, std::string mac = "0a1b2c3d4e5f", uint64_t at = kNow,
                    uint64_t expires = kNow + 3600) const {
        Grant grant;
        grant.target = copy_public_key(sleeping);
        grant.viewer = copy_public_key(viewer);
        grant.macs = {"0a1b2c3d4e5f", "102233445566"};
        grant.expires = expires;
        // The signature comes last because it covers the fields set above. The sleeping PC signs
        // the grant, while the viewer signs the request built from it.
        grant.signature = sign_ed25519(sleeping, grant_signing_bytes(grant));
        return sign_wake_request(grant, std::move(mac), at, nonce, viewer);
    }
    // Turns the result into text: empty for a served request, otherwise the refusal message.
    std::string serve(const Request& sent_request) {
        const auto served = serve_wake_request(agent.get(), sent_request);
        return served ? "" : served.error().message();
    }

    // Wall time, used for beacon ages, grant expiry and request age. The manual clock below drives
    // the short intervals instead (35 s, 5 s, one minute), so a test can move one without the
    // other.
    uint64_t unix_now = kNow;
    quorvane::test::ManualClock clock;
    std::vector<SentPackets> sent;
    // The three roles need three different keys: a beacon signed with own would be ignored as the
    // agent's own.
    DeviceKey own = *load_device_key();
    DeviceKey sleeping = *load_device_key();
    DeviceKey viewer = *load_device_key();
    quorvane::test::TempDir dir;
    // Declared last and so destroyed first, while the fields its hooks refer to still exist.
    std::unique_ptr<WakeAgent> agent;
};

TEST_F(WakeAgentTest, BeaconsOfThisNetworkBecomeNeighbours) {
    EXPECT_EQ(hear(beacon_of(sleeping)), BeaconOutcome::Added);
    {
        // The block gives the guard back before the later calls that read the same list.
        const auto list = agent->neighbours.lock();
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ((*list)[0].network, kNetwork);
    }
    // A new neighbour is written at once.
    const auto loaded = load_neighbours(dir.path(), own.public_key(), [this] { return unix_now; });
    EXPECT_EQ(loaded.neighbours.size(), 1u);

    const auto entries = list_wakeable_neighbours(*agent);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, copy_public_key(sleeping));
    // The beacon carried "0A:1B:2C:3D:4E:5F"; the list gives the canonical form, lower case
    // without separators.
    EXPECT_EQ(entries[0].second, "0a1b2c3d4e5f");
}

TEST_F(WakeAgentTest, BeaconsThatDoNotBelongAreIgnored) {
    struct Case {
        const char* what;
        Beacon beacon;
        const char* source;
    };
    Beacon forged = beacon_of(sleeping);
    // One flipped bit is enough to break the signature while its length stays right.
    forged.signature[3] ^= 1;
    // Each case departs from an acceptable beacon in one respect. Where the address changes, the
    // source changes with it, so the source check cannot be what refuses "this PC's address" or
    // "other network".
    const Case cases[] = {
        {"bad signature", forged, "192.168.1.5"},
        {"forged source", beacon_of(sleeping), "192.168.1.6"},
        {"stale time", beacon_of(sleeping, "192.168.1.5", 24, kNow - 91), "192.168.1.5"},
        {"future time", beacon_of(sleeping, "192.168.1.5", 24, kNow + 91), "192.168.1.5"},
        {"own beacon", beacon_of(own), "192.168.1.5"},
        {"other prefix", beacon_of(sleeping, "192.168.1.5", 23), "192.168.1.5"},
        {"this PC's address", beacon_of(sleeping, "192.168.1.20"), "192.168.1.20"},
        {"other network", beacon_of(sleeping, "192.168.2.5"), "192.168.2.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hear(c.beacon, c.source), BeaconOutcome::Ignored) << c.what;
    }
    // An IPv6 source can't match the IPv4 address in the beacon.
    EXPECT_EQ(
        accept_beacon(*agent, from("::1"), quorvane::proto::encode_beacon(beacon_of(sleeping))),
        BeaconOutcome::Ignored);
    EXPECT_EQ(neighbour_count(), 0u);
    // The edge of the time window: 90 s old is accepted, 91 s in the table above is not. It also
    // proves that the earlier refusals were not caused by the setup.
    EXPECT_EQ(hear(beacon_of(sleeping, "192.168.1.5", 24, kNow - 90)), BeaconOutcome::Added);
}

TEST_F(WakeAgentTest, NewerBeaconsReplaceOlderOnesAndTheOldestMakesRoom) {
    ASSERT_EQ(hear(beacon_of(sleeping, "192.168.1.5", 24, kNow)), BeaconOutcome::Added);
    // A late, older beacon still reports Updated, but the stored time stays at kNow, so it can't
    // push a record back in time.
    EXPECT_EQ(hear(beacon_of(sleeping, "192.168.1.5", 24, kNow - 5)), BeaconOutcome::Updated);
    EXPECT_EQ(agent->neighbours.lock()->front().beacon.at, kNow);
    EXPECT_EQ(hear(beacon_of(sleeping, "192.168.1.5", 24, kNow + 5)), BeaconOutcome::Updated);
    EXPECT_EQ(agent->neighbours.lock()->front().beacon.at, kNow + 5);

    // Fill up to 128 with newer beacons; the next new PC removes the oldest.
    for (int i = 0; i < 127; ++i) {
        // Each call has to yield a fresh key; a repeated one would give Updated instead of Added.
        const DeviceKey key = *load_device_key();
        ASSERT_EQ(hear(beacon_of(key, "192.168.1.5", 24, kNow + 10)), BeaconOutcome::Added);
    }
    ASSERT_EQ(neighbour_count(), 128u);
    const DeviceKey late = *load_device_key();
    // The list is full with 1 + 127 records. The sleeping PC's beacon, at kNow + 5, is older than
    // the others at kNow + 10, so it is the one dropped, and the new PC goes to the end.
    EXPECT_EQ(hear(beacon_of(late, "192.168.1.5", 24, kNow + 20)), BeaconOutcome::Added);
    const auto list = agent->neighbours.lock();
    EXPECT_EQ(list->size(), 128u);
    EXPECT_NE(list->front().beacon.key, copy_public_key(sleeping));
    EXPECT_EQ(list->back().beacon.key, copy_public_key(late));
}

TEST_F(WakeAgentTest, NetworksCountFor35SecondsAfterTheirRefresh) {
    ASSERT_EQ(hear(beacon_of(sleeping)), BeaconOutcome::Added);
    // The limit is inclusive: at 35 s the network still counts, at 36 s it doesn't.
    clock.advance(35s);
    EXPECT_EQ(list_wakeable_neighbours(*agent).size(), 1u);
    clock.advance(1s);
    EXPECT_TRUE(list_wakeable_neighbours(*agent).empty());
    // The neighbour was only hidden, not removed: a refresh brings it back without a new beacon.
    refresh_networks();
    EXPECT_EQ(list_wakeable_neighbours(*agent).size(), 1u);
    clear_local_networks(*agent);
    EXPECT_TRUE(list_wakeable_neighbours(*agent).empty());
}

TEST_F(WakeAgentTest, NeighboursAreWakeableFor90Days) {
    ASSERT_EQ(hear(beacon_of(sleeping)), BeaconOutcome::Added);
    // 90 days are 7,776,000 s, and the last second before that still counts. Only wall time moves
    // here, so the networks stay current and can't be the reason for the empty list.
    unix_now = kNow + 7'775'999;
    EXPECT_EQ(list_wakeable_neighbours(*agent).size(), 1u);
    unix_now = kNow + 7'776'000;
    EXPECT_TRUE(list_wakeable_neighbours(*agent).empty());
}

TEST_F(WakeAgentTest, ServedRequestSendsToTheNetworksBroadcastAndSignsAReceipt) {
    ASSERT_EQ(hear(beacon_of(sleeping)), BeaconOutcome::Added);
    auto* capture = quorvane::test::log_capture();
    ASSERT_NE(capture, nullptr);
    // Discards records logged earlier, so the search below sees only what this request produced.
    capture->take();
    const Request sent_request = request();
    const auto receipt = serve_wake_request(agent.get(), sent_request);
    ASSERT_TRUE(receipt) << receipt.error().full();
    EXPECT_TRUE(verify_receipt(sent_request, *receipt, copy_public_key(own)));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].mac, "0a1b2c3d4e5f");
    EXPECT_EQ(sent[0].destination, "192.168.1.255:9");
    EXPECT_EQ(sent[0].local, ip("192.168.1.20"));
    bool logged = false;
    for (const auto& record : capture->take()) {
        logged = logged ||
                 (record.target == "quorvane_net::wol::auto::agent" &&
                  record.message == "WOL: три пакета для 0a1b2c3d4e5f отправлены из 192.168.1.20");
    }
    EXPECT_TRUE(logged);

    // The same request again, even within 5 s: the same receipt and no second send.
    const auto again = serve_wake_request(agent.get(), sent_request);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *receipt);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(WakeAgentTest, RefusalsSendNothing) {
    ASSERT_EQ(hear(beacon_of(sleeping)), BeaconOutcome::Added);
    EXPECT_EQ(serve_wake_request(nullptr, request()).error().message(),
              "Посредник пробуждения недоступен");
    // A grant expiring exactly now has already expired.
    EXPECT_EQ(serve(request(1, "0a1b2c3d4e5f", kNow, kNow)),
              "Разрешение пробуждения истекло. Подключитесь к ПК ещё раз.");
    // The MAC differs from the granted one in a single digit (6f for 5f).
    EXPECT_EQ(serve(request(1, "0a1b2c3d4e6f")), "MAC не разрешён целевым ПК");
    EXPECT_EQ(serve(request(1, "0a1b2c3d4e5f", kNow - 121)),
              "Запрос пробуждения устарел; повторите его");
    // Granted, but not a neighbour of this helper.
    EXPECT_EQ(serve(request(1, "102233445566")),
              "Этот ПК не был обнаружен в текущей локальной сети посредника");
    EXPECT_TRUE(sent.empty());

    // Nonce 1 was also used in the refused requests above, so a refusal neither consumes the nonce
    // nor starts the pause.
    ASSERT_EQ(serve(request(1)), "");
    clock.advance(3s);
    EXPECT_EQ(serve(request(2)), "Повторите запрос через 5 секунд");
    clock.advance(2s);
    // The pause runs from the served request: 3 s + 2 s = 5 s is enough. Had the refused attempt
    // at 3 s restarted it, only 2 s would have passed.
    EXPECT_EQ(serve(request(3)), "");
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(WakeAgentTest, ThirtyRequestsPerMinuteAtMost) {
    // Thirty neighbours' worth of MACs would need thirty grants; one MAC every 5 s within a
    // minute cannot reach thirty, so the log is filled the way a busy helper's would be.
    ASSERT_EQ(hear(beacon_of(sleeping)), BeaconOutcome::Added);
    {
        const auto served = agent->served.lock();
        for (int i = 0; i < 29; ++i) {
            // Distinct fill bytes and MAC names keep these entries from matching the real request
            // or its 5 s pause. They count only towards the total.
            served->push_back(ServedWake{std::vector<uint8_t>(32, static_cast<uint8_t>(i)),
                                         "other" + std::to_string(i),
                                         {},
                                         clock.now()});
        }
    }
    // This is the thirtieth entry within the minute and still fits.
    EXPECT_EQ(serve(request(1)), "");
    // Lets the pause for this MAC run out, so the next refusal can come only from the limit of
    // thirty.
    clock.advance(5s);
    EXPECT_EQ(serve(request(2)), "Слишком частые запросы пробуждения");
    clock.advance(56s);  // the first 29 are a minute old now
    // 61 s have passed since the last refresh, beyond the 35 s for which networks count. Without
    // this the request would fail for another reason.
    refresh_networks();
    EXPECT_EQ(serve(request(3)), "");
    // Entries 245 s old are forgotten: the first request is served anew.
    clock.advance(245s);
    refresh_networks();
    const size_t before = sent.size();
    // The first request's entry is now 5 + 56 + 245 = 306 s old. Wall time has stood still, so the
    // request and its grant are still in date and it is sent again instead of getting the old
    // receipt.
    EXPECT_EQ(serve(request(1)), "");
    EXPECT_EQ(sent.size(), before + 1);
}

TEST_F(WakeAgentTest, OnlyNetworksThatCanBroadcastAreKept) {
    // One loopback address, one /31 with no broadcast address and one with an empty network label:
    // all three are dropped. The call also replaces the network set by the fixture, or the
    // snapshot would not be empty.
    set_local_networks(*agent, {LocalNetwork{"AA:00:00:00:00:01", kNetwork, ip("127.0.0.1"), 8},
                                LocalNetwork{"AA:00:00:00:00:01", kNetwork, ip("10.0.0.1"), 31},
                                LocalNetwork{"AA:00:00:00:00:01", "", ip("10.0.0.1"), 24}});
    EXPECT_TRUE(snapshot_local_networks(*agent).empty());
}

}  // namespace
}  // namespace quorvane::net::wol
