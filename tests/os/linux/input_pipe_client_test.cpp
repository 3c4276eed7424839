#include "os/linux/input_pipe_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.h"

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

// A scripted broker's answer: the taken byte, then `tail` as it is, with a queue's two ends.
bool answer_raw(int connection, const Bytes& tail) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    const UniqueFd first(ends[0]);
    const UniqueFd second(ends[1]);
    Bytes bytes(1 + tail.size(), kInputPipeTaken);
    std::copy(tail.begin(), tail.end(), bytes.begin() + 1);
    iovec data{bytes.data(), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(2 * sizeof(int));
    std::memcpy(CMSG_DATA(header), ends, sizeof(ends));
    return ::sendmsg(connection, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The display a broker names in its answer is taken only as a name: none, control or spaces,
// bytes beyond ASCII, or more than the limit (however much more) give no name, and the host
// is taken all the same (it then counts the broker as one of another display).
TEST(InputPipeClient, TheBrokersDisplayIsTakenOnlyAsAName) {
    test::TempDir dir;
    const std::string path = (dir.path() / "input.sock").string();
    const UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    const auto text = [](std::string_view name) { return Bytes(name.begin(), name.end()); };
    struct Case {
        Bytes tail;
        std::string display;  // empty: none
    };
    const std::string longest(kBrokerDisplayLimit, 'a');
    const Case cases[] = {
        {text(":0"), ":0"},
        {text("localhost:10.0"), "localhost:10.0"},
        {text(longest), longest},
        {{}, ""},
        {text(longest + "a"), ""},
        {Bytes(65536, 'a'), ""},
        {text(":0\n"), ""},
        {text(" :0"), ""},
        {text(":0\x1b[2J"), ""},
        {Bytes{':', 0, '0'}, ""},
        {Bytes{0xC3, 0xA9, ':', '0'}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail.size());
        auto client = InputPipeClient::begin(path, getuid());
        ASSERT_TRUE(client) << client.error().full();
        const UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(connection);
        const int big = 1 << 20;
        ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
        ASSERT_TRUE(answer_raw(connection.get(), c.tail));
        auto taken = client->taken();
        ASSERT_TRUE(taken) << taken.error().full();
        EXPECT_TRUE(*taken);
        EXPECT_EQ(client->broker_display(), c.display);
        EXPECT_TRUE(client->write_message(Bytes{3, 1})) << "the queue came whole";
    }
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
