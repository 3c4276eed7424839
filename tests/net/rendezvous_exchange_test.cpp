// One-shot questions to an ID server: the answer with its round trip, the deadline over the
// whole exchange, and the close every such connection ends with.
#include <chrono>

#include <gtest/gtest.h>

#include "common/runtime/task.h"
#include "id_server_fixture.h"
#include "net/rendezvous/exchange_once.h"

namespace quorvane::net::rendezvous {
namespace {

using namespace std::chrono_literals;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;
using test::ConnectionScript;

// Close reasons are compared as whole strings, so the wording around the parentheses must match as
// well as the reason inside them.
constexpr std::string_view kProbeClosed = "другая сторона завершила соединение (route probe done)";

class RendezvousExchangeTest : public test::IdServerTest {
  protected:
    // Blocks the test thread until the exchange has ended, so whatever a test checks next
    // describes a finished exchange.
    Result<ExchangeAnswer> ask(RvClientMessage message, ExchangeLimits limits = {}) {
        return runtime_.block_on(
            rv_exchange_once(*client_, server_->udp_address(), std::move(message), limits));
    }
    // Whether the server saw every connection it accepted closed as a finished probe.
    bool probes_closed() {
        // Polls, because the server may notice a close only after the client already has its
        // result. With no connections at all this is true at once (0 == 0 and an empty list), so
        // each test first establishes that a connection was made.
        return eventually([&] {
            const auto closed = server_->closed();
            return closed.size() == server_->connections() &&
                   std::all_of(closed.begin(), closed.end(),
                               [](const auto& c) { return c.reason == kProbeClosed; });
        });
    }
};

TEST_F(RendezvousExchangeTest, AnswerComesWithItsRoundTripAndTheConnectionIsClosed) {
    auto answer = ask(RvClientMessage::GetStatus{{123456789}});
    ASSERT_TRUE(answer) << answer.error().full();
    // Nobody registered this ID, so it is reported offline and without a round trip.
    const RvServerMessage expected = RvServerMessage::Status{{{123456789, false, std::nullopt}}};
    EXPECT_EQ(answer->message, expected);
    EXPECT_GT(answer->rtt_us, 0u);
    EXPECT_LT(answer->rtt_us, 30'000'000u);
    EXPECT_EQ(server_->connections(), 1u);
    EXPECT_TRUE(probes_closed());
}

TEST_F(RendezvousExchangeTest, FailuresAfterConnectingCloseTheConnectionToo) {
    struct Case {
        ConnectionScript script;
        std::string_view error;
    };
    const Case cases[] = {
        // The answer would come after the deadline.
        {ConnectionScript::Delay, "сервер не ответил на проверку маршрутов"},
        {ConnectionScript::Silence, "сервер не ответил на проверку маршрутов"},
        // Bytes that are no message.
        {ConnectionScript::Junk, ""},
    };
    // For Delay, the answer is held for 5 s against a deadline of 1.5 s, so the exchange has to
    // give up about 3.5 s before it would arrive.
    for (const auto& c : cases) {
        server_->script(std::nullopt, c.script, 5s, 1);
        ExchangeLimits limits;
        limits.deadline = 1500ms;
        auto answer = ask(RvClientMessage::GetWakeSupport{}, limits);
        ASSERT_FALSE(answer) << static_cast<int>(c.script);
        // An empty text, as for Junk, means that only the failure itself is required, not its
        // wording.
        if (!c.error.empty()) {
            EXPECT_EQ(answer.error().full(), c.error);
        }
    }
    // One connection for each of the three cases: a failed exchange is not retried on a new
    // connection.
    EXPECT_EQ(server_->connections(), 3u);
    EXPECT_TRUE(probes_closed());
}

TEST_F(RendezvousExchangeTest, ReleasingAnUnfinishedExchangeClosesItsConnection) {
    server_->script(std::nullopt, ConnectionScript::Silence);
    auto task = runtime_.spawn(
        rv_exchange_once(*client_, server_->udp_address(), RvClientMessage::GetRelayServers{}));
    // Aborting before the question has arrived could leave no connection to close, and
    // probes_closed() would then pass without proving anything.
    ASSERT_TRUE(eventually([&] { return server_->received().size() == 1; }));
    task.abort();
    EXPECT_FALSE(task.blocking_join());
    EXPECT_TRUE(probes_closed());
}

TEST_F(RendezvousExchangeTest, UnreachableServerGivesTheConnectionError) {
    ExchangeLimits limits;
    limits.connect.udp_attempt = 200ms;
    // The address has to be read before the reset destroys the server.
    const SocketAddress nowhere = server_->tunnel_address();
    server_.reset();
    auto answer = runtime_.block_on(
        rv_exchange_once(*client_, nowhere, RvClientMessage::GetRelayServers{}, limits));
    ASSERT_FALSE(answer);
    // A failure to connect must stay distinguishable from a server that connected and then kept
    // silent.
    EXPECT_NE(answer.error().full(), "сервер не ответил на проверку маршрутов");
}

}  // namespace
}  // namespace quorvane::net::rendezvous
