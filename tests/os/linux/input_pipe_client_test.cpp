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
    // A broker that hung up makes the next write fail.
    broker.hang_up();
    EXPECT_FALSE(client->write_message(second));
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
