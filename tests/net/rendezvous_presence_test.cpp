// Presence of saved computers and health of the ID servers: what the servers and a direct
// probe say becomes each computer's state, the monitor runs its rounds when the list changes,
// and a round whose list changed under it leaves nothing behind.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "common/runtime/oneshot.h"
#include "common/runtime/runtime.h"
#include "common/runtime/task.h"
#include "id_server_fixture.h"
#include "net/device_key.h"
#include "net/endpoint.h"
#include "net/rendezvous/presence.h"
#include "net/rendezvous/registration.h"
#include "net/rendezvous/server_health.h"
#include "proto/device_id.h"
#include "support/manual_clock.h"

namespace quorvane::net::rendezvous {

// GoogleTest finds this printer by argument-dependent lookup, which does not look into an unnamed
// namespace, so it has to stand outside the one below. The state is printed as its enum number.
void PrintTo(const PresenceState& state, std::ostream* out) {
    *out << "{state " << int(state.state) << (state.approximate ? ", ≈" : "") << ", "
         << state.rtt_ms << " ms}";
}

namespace {

using namespace std::chrono_literals;
using quorvane::net::SocketAddress;
using quorvane::proto::HostStatus;
using quorvane::proto::RvServerMessage;

// An upper bound for things that should happen. wait_until returns as soon as its condition holds,
// so a passing test does not sit this time out.
constexpr auto kPatience = 120s;
// The full reason the fake server records when a finished probe closes its connection. It is
// compared exactly, so rewording either half of it fails the test.
constexpr std::string_view kProbeClosed = "другая сторона завершила соединение (route probe done)";

// The parse result is dereferenced unchecked, so pass only well-formed literals with a port; IPv6
// goes in brackets, as in "[::1]:7000".
SocketAddress addr(const char* text) {
    return *quorvane::proto::parse_socket_addr(text);
}

// `approximate` is expected to be true for what an ID server says of a host and false for what a
// direct probe measured.
PresenceState online(uint64_t ms, bool approximate) {
    return {PresenceState::kOnline, approximate, ms};
}
// The ById twins differ from the plain constants only in the approximate flag, so comparing with
// them also checks which way a state was learnt.
constexpr PresenceState kOffline{PresenceState::kOffline, false, 0};
constexpr PresenceState kOfflineById{PresenceState::kOffline, true, 0};
constexpr PresenceState kNoData{PresenceState::kNoData, false, 0};
constexpr PresenceState kNoDataById{PresenceState::kNoData, true, 0};

// Servers and peers as a test scripts them; records every question it is asked.
class ScriptedNetwork {
  public:
    // What the servers say of the hosts, or an error when unset.
    std::optional<std::vector<HostStatus>> statuses;
    // Addresses that complete a direct connection (any other fails at once).
    std::map<SocketAddress, bool> reachable;
    // While set, the next route question waits for it before answering.
    std::optional<OneshotReceiver<bool>> hold_routes;

    // Starts from the real services and replaces only what would touch the network, so deadlines,
    // period and clock keep their defaults. The closures hold a bare pointer to this object, which
    // therefore has to outlive every coroutine made from them.
    PresenceServices services() {
        PresenceServices made = default_presence_services();
        made.resolve = [this](std::string server) -> asio::awaitable<Result<SocketAddress>> {
            // Noted before the name is checked, so a lookup that fails is counted too.
            note([&] { resolved.push_back(server); });
            if (server == "unknown") {
                co_return fail("не найден сервер «unknown»");
            }
            co_return addr("127.0.0.1:26661");
        };
        made.pool = [](const SocketAddress&) {
            return std::vector<SocketAddress>{addr("127.0.0.1:26661")};
        };
        made.exchange = [](const quorvane::net::SocketEndpoint&, SocketAddress,
                           quorvane::proto::RvClientMessage)
            -> asio::awaitable<Result<quorvane::net::rendezvous::ExchangeAnswer>> {
            // The second value is the round trip in microseconds, the unit in which the health
            // table keeps rtt_us.
            co_return quorvane::net::rendezvous::ExchangeAnswer{
                RvServerMessage{RvServerMessage::Status{}}, 700};
        };
        made.probe_host_routes =
            [this](std::string server,
                   std::vector<uint64_t> ids) -> asio::awaitable<Result<std::vector<HostStatus>>> {
            std::optional<OneshotReceiver<bool>> hold;
            std::optional<std::vector<HostStatus>> answer;
            // Everything the question needs is taken in one locked step, and the wait comes after
            // the lock is released. Moving hold_routes out makes only this question wait; later
            // ones answer at once. The answer is copied here too, so a change of `statuses` during
            // the wait does not reach this question.
            note([&] {
                route_questions.emplace_back(server, ids);
                hold = std::exchange(hold_routes, std::nullopt);
                answer = statuses;
            });
            if (hold) {
                // Noted once the question is over, answered or given up with its round: the
                // hold is let go first, so that a sender then finds nobody waiting.
                struct Over {
                    ScriptedNetwork& network;
                    std::optional<OneshotReceiver<bool>>& hold;
                    ~Over() {
                        // `hold` is declared before `over` and would be destroyed after it.
                        // Without this reset a test could see the count go up while the receiver
                        // still exists, and its send would then succeed.
                        hold.reset();
                        network.note([&] { ++network.held_questions_over; });
                    }
                } over{*this, hold};
                // The received value is not looked at; only the end of the wait matters.
                co_await hold->recv();
            }
            if (!answer) {
                co_return fail("сервер не ответил на проверку маршрутов");
            }
            co_return *answer;
        };
        made.connect =
            [this](
                SocketAddress address) -> asio::awaitable<Result<quorvane::net::PeerConnection>> {
            bool reaches = false;
            note([&] {
                dialled.push_back(address);
                // Only the key counts; the bool stored with it is never read.
                reaches = reachable.contains(address);
            });
            if (reaches) {
                // A real connection, made after the lock is released. An address put in
                // `reachable` therefore also needs a host listening on it, or the dial fails
                // anyway.
                co_return co_await quorvane::net::connect_peer(address);
            }
            co_return fail("нет ответа");
        };
        return made;
    }

    // Runs `change` under the mutex and wakes the waiters, so each change a test may wait for has
    // to go through here. The mutex is not recursive: `change` must not call note() or
    // wait_until() itself.
    template <class Change>
    void note(Change change) {
        std::lock_guard lock(mutex);
        change();
        changed.notify_all();
    }
    // The condition runs with the mutex held, so it may read the fields directly but must not call
    // note(). Returns false if it still does not hold after kPatience.
    template <class Condition>
    bool wait_until(Condition condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, condition);
    }

    // Guards the script above and the records below once a round may be running.
    // PresenceMonitorTest keeps its repaint counter under it as well, so that one condition can
    // wait for either.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> resolved;
    // The server's name and the IDs of each question, in the order they were asked.
    std::vector<std::pair<std::string, std::vector<uint64_t>>> route_questions;
    std::vector<SocketAddress> dialled;
    int held_questions_over = 0;
};

TEST(PresenceById, StatesFollowWhatTheServersSay) {
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    ScriptedNetwork network;
    // The third value is a round trip in microseconds, and states show whole milliseconds rounded
    // up: 1 gives 1 ms, 5000 gives 5 ms and 5001 gives 6 ms.
    network.statuses = std::vector<HostStatus>{
        {100000001, true, 1},    {100000002, true, 5000},
        {100000003, true, 5001}, {100000004, true, std::nullopt},
        {100000005, false, 9},   {100000007, true, 3000},
    };
    // 100000006 is missing from the answer; 100000007 is answered but was never asked.
    const std::vector<std::string> texts{"100 000 001", "100000002", "100-000-003", "100000004",
                                         "100000005",   "100000006", "100000007"};
    // Six IDs are asked about for seven texts. The last text has no ID in the question, so the
    // server's 3000 for 100000007 must not make it online.
    auto results = runtime.block_on(
        query_presence_by_id({100000001, 100000002, 100000003, 100000004, 100000005, 100000006},
                             "id.example", texts, network.services()));
    ASSERT_TRUE(results);
    // Results are keyed by the text as it was written, spaces and hyphens included. Online without
    // a round trip counts as no data, while offline stays offline even though the answer carries a
    // 9.
    const PresenceResults expected{
        {"100 000 001", online(1, true)}, {"100000002", online(5, true)},
        {"100-000-003", online(6, true)}, {"100000004", kNoDataById},
        {"100000005", kOfflineById},      {"100000006", kNoDataById},
        {"100000007", kNoDataById},
    };
    EXPECT_EQ(*results, expected);
    // All six IDs go out in a single question.
    ASSERT_EQ(network.route_questions.size(), 1u);
    EXPECT_EQ(network.route_questions[0].first, "id.example");

    network.statuses.reset();  // every server fails
    results = runtime.block_on(
        query_presence_by_id({100000001}, "id.example", {"100000001"}, network.services()));
    // Silent servers are not an error of the query itself: it succeeds, and the ID has no data.
    ASSERT_TRUE(results);
    EXPECT_EQ(*results, (PresenceResults{{"100000001", kNoDataById}}));
}

TEST(PresenceProbe, TargetsAreDialledAtTheirPortOrNotAtAll) {
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    struct Case {
        const char* target;
        // Unset when the target must not be dialled at all.
        std::optional<const char*> dialled;
    };
    for (const Case& c :
         {Case{"192.168.1.20", "192.168.1.20:26660"},
          Case{"192.168.1.20:7000", "192.168.1.20:7000"}, Case{"::1", "[::1]:26660"},
          Case{"[::1]:7000", "[::1]:7000"}, Case{"pc.example", std::nullopt},
          Case{"192.168.1.20:", std::nullopt}, Case{" 192.168.1.20", std::nullopt}}) {
        SCOPED_TRACE(c.target);
        // A fresh network for each case, so `dialled` holds only this target's attempts.
        ScriptedNetwork network;
        auto results = runtime.block_on(query_presence_probe(c.target, network.services()));
        ASSERT_TRUE(results);
        ASSERT_EQ(results->size(), 1u);
        // The key is the target as typed, without the port that was added for dialling.
        EXPECT_EQ(results->front().first, c.target);
        if (c.dialled) {
            EXPECT_EQ(network.dialled, std::vector<SocketAddress>{addr(*c.dialled)});
            // Nothing is reachable in this script, so a dialled target fails and is offline. A
            // target that is not an address is never tried, which is no data rather than offline.
            EXPECT_EQ(results->front().second, kOffline);
        } else {
            EXPECT_TRUE(network.dialled.empty());
            EXPECT_EQ(results->front().second, kNoData);
        }
    }
}

// A round asks the servers about the first 64 IDs and dials the first 64 addresses; every ID
// text still gets an entry.
TEST(PresenceRound, AsksAboutAndDialsAtMost64EachAndMergesByTarget) {
    Runtime runtime(RuntimeFlavor::MultiThread, 4);
    ScriptedNetwork network;
    PresenceTargets targets{"id.example", {}};
    std::vector<HostStatus> statuses;
    for (int i = 0; i < 70; ++i) {
        targets.targets.push_back(std::to_string(100000000 + i));
        targets.targets.push_back("10.0.0." + std::to_string(i));
        statuses.push_back({static_cast<uint64_t>(100000000 + i), true, 1000});
    }
    network.statuses = statuses;
    auto merged = runtime.block_on(run_presence_round(targets, network.services()));
    ASSERT_TRUE(merged);
    ASSERT_EQ(network.route_questions.size(), 1u);
    EXPECT_EQ(network.route_questions[0].second.size(), 64u);
    EXPECT_EQ(network.route_questions[0].second.back(), 100000063u);
    EXPECT_EQ(network.dialled.size(), 64u);
    // All 70 IDs have an entry, but only the 64 dialled addresses do, 134 in all.
    EXPECT_EQ(merged->size(), 70u + 64u);
    EXPECT_EQ(merged->at("100000063"), online(1, true));
    // The script reports this host online, but it is the 65th ID and was never asked about, so it
    // has an entry without data. The 65th address has no entry at all.
    EXPECT_EQ(merged->at("100000064"), kNoDataById);
    EXPECT_EQ(merged->at("10.0.0.63"), kOffline);
    EXPECT_FALSE(merged->contains("10.0.0.64"));
}

// Real QUIC on loopback: a listening host is online with its measured round trip; a port
// where nothing answers is offline once the probe's time is up.
TEST(PresenceProbe, ListeningHostIsOnlineAndSilentPortOffline) {
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    auto host = quorvane::net::open_host_endpoint(runtime.executor(), 0, false);
    ASSERT_TRUE(host) << host.error().full();
    // Port 0 above lets the system choose a free port, so the real one is read back here.
    const std::string target = "127.0.0.1:" + std::to_string((*host)->local_addr()->port());
    PresenceServices services = default_presence_services();
    // Long, so that a slow machine does not turn the listening host into an offline one.
    services.probe_deadline = kPatience;
    auto results = runtime.block_on(query_presence_probe(target, services));
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ(results->front().second.state, PresenceState::kOnline);
    EXPECT_FALSE(results->front().second.approximate);
    // A loopback trip can take far less than a millisecond, and it must still not show as 0.
    EXPECT_GE(results->front().second.rtt_ms, 1u);

    // A port held by a socket that never answers: a freed port could be taken meanwhile by
    // another test's host.
    host->reset();
    asio::ip::udp::socket silent(runtime.executor(),
                                 asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t silent_port = silent.local_endpoint().port();
    // This probe has to run to its deadline to be judged offline, so the deadline is cut to keep
    // the test short.
    services.probe_deadline = 300ms;
    results = runtime.block_on(
        query_presence_probe("127.0.0.1:" + std::to_string(silent_port), services));
    ASSERT_TRUE(results);
    EXPECT_EQ(results->front().second, kOffline);
}

TEST(ServerHealthRound, EachServerOfThePoolIsRecordedAsItAnswered) {
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    // The health table is shared by the whole process, so records left by other tests have to go
    // before the size is checked.
    server_health().lock()->clear();
    quorvane::test::ManualClock clock;
    const SocketAddress answers = addr("127.0.0.1:26661");
    const SocketAddress refuses = addr("127.0.0.2:26661");
    const SocketAddress silent = addr("127.0.0.3:26661");
    std::mutex mutex;
    std::vector<quorvane::proto::RvClientMessage> questions;
    PresenceServices services = default_presence_services();
    // A clock that stands still lets probed_at be compared for equality below.
    services.clock = &clock;
    services.resolve = [&](std::string) -> asio::awaitable<Result<SocketAddress>> {
        co_return answers;
    };
    services.pool = [&](const SocketAddress&) {
        return std::vector<SocketAddress>{answers, refuses, silent};
    };
    services.exchange = [&](const quorvane::net::SocketEndpoint&, SocketAddress server,
                            quorvane::proto::RvClientMessage question)
        -> asio::awaitable<Result<quorvane::net::rendezvous::ExchangeAnswer>> {
        {
            // The runtime has two threads and the servers may be asked side by side, so the list
            // needs its own lock. The inner block lets go of it before the answer is returned.
            std::lock_guard lock(mutex);
            questions.push_back(question);
        }
        if (server == answers) {
            co_return quorvane::net::rendezvous::ExchangeAnswer{
                RvServerMessage{RvServerMessage::Status{{{100000001, true, 5}}}}, 1234};
        }
        if (server == refuses) {
            // An answer that came back, with a time of 99, but of the wrong kind: the time must
            // not be recorded.
            co_return quorvane::net::rendezvous::ExchangeAnswer{
                RvServerMessage{RvServerMessage::Error{"нет"}}, 99};
        }
        co_return fail("сервер не ответил на проверку маршрутов");
    };
    ASSERT_TRUE(runtime.block_on(probe_server_health("id.example", services)));

    auto table = server_health().lock();
    // Servers that refused or kept silent get a record too; it just has no round trip.
    ASSERT_EQ(table->size(), 3u);
    EXPECT_EQ(table->at(answers).rtt_us, std::optional<uint64_t>(1234));
    EXPECT_EQ(table->at(refuses).rtt_us, std::nullopt);
    EXPECT_EQ(table->at(silent).rtt_us, std::nullopt);
    // The time of the probe is kept even where nothing was answered, which tells a failed check
    // from a server never checked.
    EXPECT_EQ(table->at(silent).probed_at, clock.now());
    for (const auto& question : questions) {
        const auto* status =
            std::get_if<quorvane::proto::RvClientMessage::GetStatus>(&question.value);
        ASSERT_NE(status, nullptr);
        // A status question without IDs checks the server alone and asks about no host.
        EXPECT_TRUE(status->ids.empty());
    }
}

TEST(ServerHealthRound, UnresolvableServerFailsWithoutRecords) {
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    server_health().lock()->clear();
    ScriptedNetwork network;
    const auto outcome = runtime.block_on(probe_server_health("unknown", network.services()));
    ASSERT_FALSE(outcome);
    // The resolver's message comes through unchanged. Resolving comes first, so with no address
    // there is nothing to key a record by.
    EXPECT_EQ(outcome.error().message(), "не найден сервер «unknown»");
    EXPECT_TRUE(server_health().lock()->empty());
}

// The health round against a fake ID server over real QUIC: a status answer is recorded
// with its round trip, any other answer without one, and each probe's connection is closed as
// a finished probe.
class PresenceWithFakeServer : public quorvane::net::test::IdServerTest {};

TEST_F(PresenceWithFakeServer, StatusAnswerCountsAndOtherAnswersDoNot) {
    server_health().lock()->clear();
    const SocketAddress address = server_->udp_address();
    const std::string text = quorvane::proto::socket_addr_text(address);
    ASSERT_TRUE(runtime_.block_on(probe_server_health(text)));
    {
        // The inner block releases the table before the next probe, which has to write to it.
        auto table = server_health().lock();
        ASSERT_TRUE(table->contains(address));
        // A missing round trip turns into 0 here and fails as well.
        EXPECT_GT(table->at(address).rtt_us.value_or(0), 0u);
    }
    const auto questions = server_->received(
        quorvane::net::test::client_kind<quorvane::proto::RvClientMessage::GetStatus>());
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0],
              quorvane::proto::RvClientMessage{quorvane::proto::RvClientMessage::GetStatus{}});

    server_->set_answer(
        quorvane::net::test::client_kind<quorvane::proto::RvClientMessage::GetStatus>(),
        RvServerMessage{RvServerMessage::Error{"занят"}});
    ASSERT_TRUE(runtime_.block_on(probe_server_health(text)));
    // The round trip measured a moment ago is gone: a failed check replaces the record instead of
    // leaving the old time in it.
    EXPECT_EQ(server_health().lock()->at(address).rtt_us, std::nullopt);
    // The server learns of the close on its own side, perhaps after the probe has returned, so
    // this is waited for. Both probes count, the one answered with an error included.
    EXPECT_TRUE(eventually([&] {
        const auto closed = server_->closed();
        return closed.size() == 2 && closed[0].reason == kProbeClosed &&
               closed[1].reason == kProbeClosed;
    }));
}

// Lookup by ID through a fake ID server over real QUIC, with route measurement as it runs in
// the program: a host the server reports online with its round trip is online, one it
// reports online without one has no data, one it reports offline is offline, and a server that does
// not answer leaves no data.
TEST_F(PresenceWithFakeServer, PresenceByIdFollowsTheFakeServer) {
    std::array<uint8_t, 32> seed{};
    seed.fill(3);
    auto key =
        std::make_shared<const quorvane::net::DeviceKey>(quorvane::net::DeviceKey::from_seed(seed));
    // Registers a host so that the server has an ID to speak of. The result stays in scope to the
    // end of the test.
    auto registration = runtime_.block_on(quorvane::net::rendezvous::rv_prove_registration(
        *client_, key, server_->udp_address(), {}));
    ASSERT_TRUE(registration) << registration.error().full();
    const uint64_t id = registration->id;
    const std::string text = quorvane::proto::format_device_id(id);
    const std::string server = quorvane::proto::socket_addr_text(server_->udp_address());
    // No services are passed, so the default ones run and the question travels over real QUIC to
    // the address in `at`.
    auto ask = [&](const std::string& at) {
        auto results = runtime_.block_on(query_presence_by_id({id}, at, {text}));
        EXPECT_TRUE(results);
        return results && results->size() == 1 ? results->front().second : PresenceState{};
    };

    // The fake server's own answer, before any is set: the host is online but has no round trip.
    EXPECT_EQ(ask(server), kNoDataById);

    const size_t routes_kind =
        quorvane::net::test::client_kind<quorvane::proto::RvClientMessage::GetRoutes>();
    server_->set_answer(routes_kind,
                        RvServerMessage{RvServerMessage::Routes{{{{id, true, 2000}, {}}}}});
    const PresenceState measured = ask(server);
    EXPECT_EQ(measured.state, PresenceState::kOnline);
    EXPECT_TRUE(measured.approximate);
    // Rounded up, 2000 µs plus any trip to the server that is not zero comes to at least 3 ms.
    EXPECT_GE(measured.rtt_ms, 3u);  // the server's 2 ms to the host and the way to the server

    server_->set_answer(
        routes_kind, RvServerMessage{RvServerMessage::Routes{{{{id, false, std::nullopt}, {}}}}});
    EXPECT_EQ(ask(server), kOfflineById);

    // Port 1 of loopback stands for a server that does not answer.
    EXPECT_EQ(ask("127.0.0.1:1"), kNoDataById);
}

// The monitor beside a scripted network, with a repaint counter.
class PresenceMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        services_ = network_.services();
        services_.round_period = 1h;  // only changes of the list start rounds here
        auto [sender, receiver] = make_watch(PresenceTargets{});
        sender_ = std::move(sender);
        // The repaint callback runs on the runtime's threads. Going through note() both guards the
        // counter and wakes a test waiting for it.
        monitor_ = runtime_.spawn(run_presence_monitor(
            std::move(receiver), presence_, [this] { network_.note([&] { ++repaints_; }); },
            services_));
    }

    // The monitor ends before the network it talks to goes.
    void TearDown() override {
        // Aborting only asks the task to end, so the join has to follow. Some tests have already
        // ended the monitor themselves, and then both calls meet a finished task.
        monitor_.abort();
        (void)monitor_.blocking_join();
    }

    // Publishes `targets` and waits for the repaint of their round.
    void publish_and_wait(PresenceTargets targets) {
        // Read before the list is sent, or a quick round could repaint first and the wait would
        // miss it. No other round may be under way at the call, since its repaint would be taken
        // for this one.
        int before = 0;
        network_.note([&] { before = repaints_; });
        // Sending wakes the monitor even if the list equals the last one; the tests rely on this
        // to run the same list again with another script.
        ASSERT_TRUE(sender_.send(std::move(targets)));
        ASSERT_TRUE(network_.wait_until([&] { return repaints_ > before; }));
    }

    // Unset means the map has no entry at all, which differs from an entry that says not checked
    // or no data.
    std::optional<PresenceState> state_of(const std::string& target) {
        auto states = presence_->lock();
        const auto found = states->find(target);
        return found == states->end() ? std::nullopt : std::optional(found->second);
    }

    // Declared first and so destroyed last: the members below go while the runtime still exists.
    Runtime runtime_{RuntimeFlavor::MultiThread, 4};
    ScriptedNetwork network_;
    PresenceServices services_;
    PresenceMap presence_ =
        std::make_shared<Guarded<std::unordered_map<std::string, PresenceState>>>();
    WatchSender<PresenceTargets> sender_;
    TaskHandle<void> monitor_;
    // Guarded by network_.mutex.
    int repaints_ = 0;
};

TEST_F(PresenceMonitorTest, StatesGoOnlineOfflineAndNoDataAsServerAndProbeSay) {
    auto host = quorvane::net::open_host_endpoint(runtime_.executor(), 0, false);
    ASSERT_TRUE(host);
    const std::string address = "127.0.0.1:" + std::to_string((*host)->local_addr()->port());
    // One target of each kind: an ID asked about at the server, an address that is dialled, and a
    // name that is neither.
    const PresenceTargets targets{"id.example", {"123 456 789", address, "pc.example"}};
    network_.note([&] {
        network_.statuses = std::vector<HostStatus>{{123456789, true, 2500}};
        // The script lets this address through to a real connection, which the host opened above
        // accepts.
        network_.reachable[addr(address.c_str())] = true;
    });
    publish_and_wait(targets);
    // 2500 µs rounds up to 3 ms.
    EXPECT_EQ(state_of("123 456 789"), online(3, true));
    EXPECT_EQ(state_of(address)->state, PresenceState::kOnline);
    EXPECT_FALSE(state_of(address)->approximate);
    EXPECT_EQ(state_of("pc.example"), kNoData);

    network_.note([&] {
        network_.statuses = std::vector<HostStatus>{{123456789, false, std::nullopt}};
        // The host is still listening; only the script now refuses the dial.
        network_.reachable.clear();
    });
    publish_and_wait(targets);
    EXPECT_EQ(state_of("123 456 789"), kOfflineById);
    EXPECT_EQ(state_of(address), kOffline);

    network_.note([&] { network_.statuses.reset(); });
    publish_and_wait(targets);
    EXPECT_EQ(state_of("123 456 789"), kNoDataById);
}

TEST_F(PresenceMonitorTest, ChangeDuringARoundDropsItsResultsAndStartsAnotherAtOnce) {
    auto [release, hold] = make_oneshot<bool>();
    network_.note([&] {
        network_.statuses =
            std::vector<HostStatus>{{111111111, true, 1000}, {222222222, true, 2000}};
        network_.hold_routes = std::move(hold);
    });
    ASSERT_TRUE(sender_.send(PresenceTargets{"id.example", {"111111111"}}));
    // The question is recorded in the same locked step that takes the hold, so from here on the
    // first round is known to be stuck in it.
    ASSERT_TRUE(network_.wait_until([&] { return network_.route_questions.size() == 1; }));

    ASSERT_TRUE(sender_.send(PresenceTargets{"id.example", {"222222222"}}));
    // Succeeds only while the question still waits, so the new list must not have cancelled it:
    // the first round gets its answer and has to drop it.
    ASSERT_TRUE(release.send(true));
    // Exactly one repaint: the dropped round makes none, and the only one belongs to the second
    // list.
    ASSERT_TRUE(network_.wait_until([&] { return repaints_ == 1; }));
    EXPECT_EQ(state_of("222222222"), online(2, true));
    EXPECT_EQ(state_of("111111111"), std::nullopt);
    std::lock_guard lock(network_.mutex);
    // One question for each list. The period is an hour, so the second round can only have come
    // from the change.
    EXPECT_EQ(network_.route_questions.size(), 2u);
}

TEST_F(PresenceMonitorTest, ReleasedMidRoundCancelsItsProbesAndWritesNothing) {
    auto [release, hold] = make_oneshot<bool>();
    network_.note([&] {
        network_.statuses = std::vector<HostStatus>{{111111111, true, 1000}};
        network_.hold_routes = std::move(hold);
    });
    ASSERT_TRUE(sender_.send(PresenceTargets{"id.example", {"111111111"}}));
    // Aborting before the question is asked would test nothing, so this waits until the round is
    // inside it.
    ASSERT_TRUE(network_.wait_until([&] { return network_.route_questions.size() == 1; }));

    monitor_.abort();
    // A false result means the task was cut off; a monitor that ends by itself joins with true, as
    // in the last test.
    EXPECT_FALSE(monitor_.blocking_join());
    // The held question is given up with the round (its task ends on its own strand, maybe a
    // moment after the monitor), so nobody waits for it any more.
    ASSERT_TRUE(network_.wait_until([&] { return network_.held_questions_over == 1; }));
    // The receiver went with the question, so there is nobody to take the value.
    EXPECT_FALSE(release.send(true));
    std::lock_guard lock(network_.mutex);
    EXPECT_EQ(repaints_, 0);
    EXPECT_TRUE(presence_->lock()->empty());
}

TEST_F(PresenceMonitorTest, EmptyServerMeansNoTrafficAndKeepsTheMap) {
    network_.note([&] { network_.statuses = std::vector<HostStatus>{{123456789, true, 1000}}; });
    publish_and_wait({"id.example", {"123456789"}});
    // The first round resolved the server too, so later lookups are counted from here.
    size_t resolved = 0;
    network_.note([&] { resolved = network_.resolved.size(); });

    // An ID and an address, so that both ways of asking would show up if the empty server name did
    // not stop them.
    ASSERT_TRUE(sender_.send(PresenceTargets{"", {"123456789", "192.168.1.20"}}));
    // An empty list only checks the servers: its question shows that the round before it,
    // the one without a server, is done.
    ASSERT_TRUE(sender_.send(PresenceTargets{"id.example", {}}));
    ASSERT_TRUE(network_.wait_until([&] { return network_.resolved.size() > resolved; }));
    std::lock_guard lock(network_.mutex);
    // The one new lookup belongs to the empty list; the list without a server made none.
    EXPECT_EQ(network_.resolved.size(), resolved + 1);
    // Still only the question of the first round.
    EXPECT_EQ(network_.route_questions.size(), 1u);
    EXPECT_TRUE(network_.dialled.empty());
    // The state from the first round is kept: 1000 µs, shown as 1 ms.
    EXPECT_EQ(presence_->lock()->at("123456789"), online(1, true));
}

TEST_F(PresenceMonitorTest, EndsWhenTheMainWindowLetsGo) {
    // Overwriting the only sender closes the channel, and the monitor takes that as its signal to
    // return.
    sender_ = WatchSender<PresenceTargets>();
    EXPECT_TRUE(monitor_.blocking_join());
}

}  // namespace
}  // namespace quorvane::net::rendezvous
