// The simulated link the timing tests stand on: its delay, rate and loss.
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;

// Measures the link between two fixed addresses; each test sets the link's properties before it
// sends.
class SimNetworkTest : public test::SimTest {
  protected:
    // When each of `count` datagrams of `size` bytes sent at once arrives.
    std::vector<std::chrono::nanoseconds> arrivals(size_t count, size_t size) {
        auto executor = io_.get_executor();
        auto sender = network_.bind(executor, from_);
        auto receiver = network_.bind(executor, to_);
        const std::vector<uint8_t> datagram(size, 0x40);
        // The whole batch is sent before the clock moves, so the datagrams compete for the link
        // from the same instant.
        for (size_t i = 0; i < count; ++i) {
            EXPECT_FALSE(sender->try_send(Transmit{to_, 0, datagram, std::nullopt, std::nullopt}));
        }
        std::vector<std::chrono::nanoseconds> seen;
        // The closure is a temporary that lives until run() returns, so the coroutine may use its
        // captures throughout. The loop ends only when all datagrams have arrived, so the link
        // must be free of loss.
        run([&]() -> asio::awaitable<void> {
            std::vector<uint8_t> buffer(2000);
            const std::span<uint8_t> buffers[] = {buffer};
            RecvMeta meta[1];
            while (seen.size() < count) {
                const auto outcome = receiver->try_recv(buffers, meta);
                // An error here means that nothing has arrived yet. The sleep lets simulated time
                // go on, and its 100 µs is the precision of the arrival times.
                if (outcome.error) {
                    co_await quorvane::sleep_for(clock_, 100us);
                    continue;
                }
                EXPECT_EQ(meta[0].source, from_);
                EXPECT_EQ(meta[0].length, size);
                seen.push_back(elapsed());
            }
        }());
        return seen;
    }

    const SocketAddress from_ = address("10.0.0.1", 1000);
    const SocketAddress to_ = address("10.0.0.2", 2000);
};

TEST_F(SimNetworkTest, ADatagramTakesTheDelayPlusItsTimeOnTheLinkAndQueuesBehindTheOneBefore) {
    // 1250 bytes at 10 Mbit/s occupy the link for 1 ms.
    network_.set_link(from_, to_, {.delay = 5ms, .bits_per_second = 10'000'000, .loss = 0.0});
    // The first arrives after 1 ms on the link and 5 ms of delay, at 6 ms. The others wait for the
    // link, so they follow at 7 and 8 ms; without the queue all three would arrive at 6 ms.
    const auto seen = arrivals(3, 1250);
    ASSERT_EQ(seen.size(), 3u);
    // Arrivals are seen on the 100 µs polls of the reader.
    EXPECT_NEAR(seen[0].count(), std::chrono::nanoseconds(6ms).count(), 100'000);
    EXPECT_NEAR(seen[1].count(), std::chrono::nanoseconds(7ms).count(), 100'000);
    EXPECT_NEAR(seen[2].count(), std::chrono::nanoseconds(8ms).count(), 100'000);
}

TEST_F(SimNetworkTest, LossIsAProbabilityPerDatagram) {
    auto executor = io_.get_executor();
    auto sender = network_.bind(executor, from_);
    const std::vector<uint8_t> datagram(100, 0x40);
    network_.set_link(from_, to_, {.delay = 1ms, .bits_per_second = 0, .loss = 1.0});
    for (int i = 0; i < 100; ++i) {
        (void)sender->try_send(Transmit{to_, 0, datagram, std::nullopt, std::nullopt});
    }
    // Loss is decided and counted at sending, so the clock need not run here.
    EXPECT_EQ(network_.counters().lost, 100u);
    network_.set_link(from_, to_, {.delay = 1ms, .bits_per_second = 0, .loss = 0.25});
    for (int i = 0; i < 1000; ++i) {
        (void)sender->try_send(Transmit{to_, 0, datagram, std::nullopt, std::nullopt});
    }
    // The counter runs on from the first batch, whose 100 losses are taken off.
    const auto lost = network_.counters().lost - 100;
    // About 250 of 1000 are expected, with a standard deviation near 14, so the bounds lie some
    // five deviations away.
    EXPECT_GT(lost, 180u);
    EXPECT_LT(lost, 320u);
}

}  // namespace
}  // namespace quorvane::net
