#include "os/linux/input_pipe_client.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/input_broker_fake.h"
#include "support/temp_dir.h"

namespace quorvane::os {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(InputPipeClient, MessagesKeepTheirBounds) {
    test::TempDir dir;
    test::FakeInputBroker broker(dir.path() / "input.sock");
    ASSERT_TRUE(broker.ok());
    auto client = InputPipeClient::connect(broker.path(), getuid());
    ASSERT_TRUE(client) << client.error().full();
    const Bytes first = {2, 1, 0, 0, 0};
    const Bytes second = {3};
    EXPECT_TRUE(client->write_message(first));
    EXPECT_TRUE(client->write_message(second));
    EXPECT_EQ(broker.take_messages(), (std::vector<Bytes>{first, second}));
}

// The host takes back exactly what the broker has not taken, and the broker never gets it;
// a broker that ends is seen as gone.
TEST(InputPipeClient, TakesBackExactlyWhatTheBrokerHasNotTaken) {
    test::TempDir dir;
    test::FakeInputBroker broker(dir.path() / "input.sock");
    auto client = InputPipeClient::connect(broker.path(), getuid());
    ASSERT_TRUE(client) << client.error().full();
    for (uint8_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(client->write_message(Bytes{3, i}));
    }
    EXPECT_EQ(client->oldest_untaken(), 0u);
    EXPECT_EQ(broker.take_messages().size(), 5u);
    EXPECT_EQ(client->oldest_untaken(), std::nullopt);
    for (uint8_t i = 5; i < 8; ++i) {
        ASSERT_TRUE(client->write_message(Bytes{3, i}));
    }
    EXPECT_EQ(client->oldest_untaken(), 5u);
    EXPECT_EQ(client->take_back(), (std::vector<uint64_t>{5, 6, 7}));
    EXPECT_TRUE(broker.take_messages().empty());
    EXPECT_FALSE(client->broker_gone());
    broker.hang_up();
    EXPECT_TRUE(client->broker_gone());
}

// A queue that fills (a broker stopped under a burst) says so instead of dropping the message.
TEST(InputPipeClient, AFullQueueIsToldApart) {
    test::TempDir dir;
    test::FakeInputBroker broker(dir.path() / "input.sock");
    auto client = InputPipeClient::connect(broker.path(), getuid());
    ASSERT_TRUE(client) << client.error().full();
    const Bytes move = {1, 5, 0, 0, 0, 1, 0, 1, 0, 1};
    size_t sent = 0;
    QueueWrite written = QueueWrite::Sent;
    while (sent < 100000 && (written = client->send_message(move)) == QueueWrite::Sent) {
        ++sent;
    }
    EXPECT_EQ(written, QueueWrite::Full);
    EXPECT_EQ(client->next_sequence(), sent);
    EXPECT_EQ(client->take_back().size(), sent);
}

TEST(InputPipeClient, RefusesAMissingBrokerAndOneOfAnotherUser) {
    test::TempDir dir;
    EXPECT_FALSE(InputPipeClient::connect((dir.path() / "none.sock").string(), getuid()));
    test::FakeInputBroker broker(dir.path() / "input.sock");
    ASSERT_TRUE(broker.ok());
    EXPECT_FALSE(InputPipeClient::connect(broker.path(), getuid() + 1));
    broker.stop();
    EXPECT_FALSE(InputPipeClient::connect(broker.path(), getuid()));
}

}  // namespace
}  // namespace quorvane::os
