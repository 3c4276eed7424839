// How often the log tells of an ID server that leaves the attempts over UDP unanswered: when it
// falls silent, then with the count at most every reminder period, and when it answers again.
#include "net/server_silence.h"

#include <gtest/gtest.h>

#include "common/runtime/runtime.h"
#include "net/endpoint.h"
#include "support/manual_clock.h"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using Line = ServerSilence::Line;

SocketAddress server(uint16_t port) {
    return SocketAddress(asio::ip::make_address("192.0.2.1"), port);
}

// A host tries each of its servers every 15 s: over an hour a silent one is told of three
// times, each line counting every attempt since it fell silent.
TEST(ServerSilence, ASilentServerIsToldOfOnceThenEveryReminderPeriod) {
    test::ManualClock clock;
    ServerSilence silence(clock);
    std::vector<std::pair<std::chrono::seconds, Line>> lines;
    for (std::chrono::seconds at{0}; at < 1h; at += 15s) {
        if (auto line = silence.unanswered(server(1))) {
            lines.emplace_back(at, *line);
        }
        clock.advance(15s);
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].first, 0s);
    EXPECT_TRUE(lines[0].second.fell_silent);
    EXPECT_EQ(lines[0].second.unanswered, 1u);
    EXPECT_EQ(lines[1].first, 20min);
    EXPECT_FALSE(lines[1].second.fell_silent);
    EXPECT_EQ(lines[1].second.unanswered, 81u);
    EXPECT_EQ(lines[2].first, 40min);
    EXPECT_EQ(lines[2].second.unanswered, 161u);

    EXPECT_EQ(silence.answered(server(1)), 240u);
    EXPECT_EQ(silence.answered(server(1)), std::nullopt) << "told once";
    // Silent again later: a new silence, told at once.
    auto again = silence.unanswered(server(1));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->fell_silent);
}

TEST(ServerSilence, EachServerHasItsOwnSilenceAndTheLongestSilentIsForgottenFirst) {
    test::ManualClock clock;
    ServerSilence silence(clock);
    EXPECT_EQ(silence.answered(server(1)), std::nullopt) << "never silent";
    for (uint16_t port = 1; port <= ServerSilence::kSilentServers; ++port) {
        ASSERT_TRUE(silence.unanswered(server(port))) << port;
    }
    EXPECT_FALSE(silence.unanswered(server(2)));
    // One more: the first to fall silent is forgotten, and told of again should it stay so.
    EXPECT_TRUE(silence.unanswered(server(1000)));
    auto first = silence.unanswered(server(1));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->fell_silent);
    EXPECT_EQ(silence.answered(server(3)), 1u);
}

// The server probes open an endpoint for each round: what one endpoint told, the next one
// knows. An endpoint on a clock of its own (a simulation) keeps a memory of its own.
TEST(ServerSilence, EndpointsOnTheProcessClockShareOneMemory) {
    Runtime runtime(RuntimeFlavor::MultiThread, 1);
    auto first = bind_endpoint(runtime.executor(), false);
    auto second = bind_endpoint(runtime.executor(), false);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(&first->notes->server_silence(), process_server_silence().get());
    EXPECT_EQ(&second->notes->server_silence(), process_server_silence().get());
    const SocketAddress gone = server(9);
    ASSERT_TRUE(first->notes->server_silence().unanswered(gone));
    EXPECT_FALSE(second->notes->server_silence().unanswered(gone));
    EXPECT_EQ(second->notes->server_silence().answered(gone), 2u);

    test::ManualClock clock;
    EndpointNotes own(clock);
    EXPECT_NE(&own.server_silence(), process_server_silence().get());
}

}  // namespace
}  // namespace quorvane::net
