/*
 * Exercises the broker's side of the input pipe as root: the runtime folder, the listening socket,
 * the message reader and the shared file for secure screen frames. Peers of another user are
 * played by forked children that drop their rights and connect with the real client. Message
 * limits are tested over a plain socket pair, and frames go out through the writer and come back
 * through the reader. Without root each test is skipped.
 */
#include "os/linux/input_pipe_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/linux/input_pipe_client.h"
#include "os/linux/secure_screen_file.h"
#include "os/linux/secure_screen_writer.h"
#include "support/temp_dir.h"

namespace quorvane::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uid_t kNobody = 65534;
// Bounds each wait for a message, and also the two accept loops together, so a broken server fails
// the test instead of hanging it.
constexpr auto kWait = 10s;

class BrokerSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the runtime folder and the peer checks are root's";
        }
    }
    test::TempDir dir_;
    // Declared after dir_, since members are initialized in order and this path is built from it.
    // The "run" parent does not exist yet, so opening the folder has to create it too.
    fs::path folder_ = dir_.path() / "run" / "quorvane";
};

// Connects as `uid` in a child process, writes one message and reports whether the write
// went through (the child exits 0) once the server side has decided.
pid_t connect_as(uid_t uid, const std::string& path) {
    // The child leaves by _exit on every path, so it never runs the destructors of the objects
    // copied by fork, such as the one that removes the test's folder.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: once the user id is no longer root's, the process may not change
        // its group ids.
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(3);
        }
        // The client is told to expect uid 0 at the other end, because the broker runs in this
        // root process. The pause before the write gives the server time to refuse the connection,
        // so that the write can fail.
        auto client = InputPipeClient::connect(path, 0);
        if (!client) {
            ::_exit(2);
        }
        const uint8_t message[] = {4};
        ::sleep(1);
        ::_exit(client->write_message(message) ? 0 : 1);
    }
    return pid;
}

TEST_F(BrokerSocketTest, RuntimeFolderIsMadeRootsAndSquattersAreRefused) {
    auto made = open_runtime_folder(folder_);
    ASSERT_TRUE(made) << made.error().full();
    struct stat info {};
    ASSERT_EQ(::lstat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, 0u);

    // Another user's folder, a link to a folder, a folder anybody may write in.
    const fs::path squatted = dir_.path() / "squatted";
    fs::create_directory(squatted);
    ASSERT_EQ(::chown(squatted.c_str(), kNobody, kNobody), 0);
    const fs::path linked = dir_.path() / "linked";
    fs::create_directory_symlink(folder_, linked);
    for (const fs::path& bad : {squatted, linked}) {
        auto opened = open_runtime_folder(bad);
        ASSERT_FALSE(opened) << bad;
        EXPECT_TRUE(
            opened.error().full().starts_with("папка " + bad.string() + " занята или небезопасна"))
            << opened.error().full();
    }
    // The refused link pointed at this folder, and its mode must be unchanged.
    EXPECT_EQ(fs::status(folder_).permissions(), fs::perms(0755));
    EXPECT_EQ(::chown(squatted.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(squatted.c_str(), 0777), 0);
    // A folder of root's that is too open is narrowed, not refused: only root could make it so.
    EXPECT_TRUE(open_runtime_folder(squatted));
    EXPECT_EQ(fs::status(squatted).permissions(), fs::perms(0755));
}

// A folder that other users may pass through (the test's own temporary folder is private),
// removed with the object.
struct PassableFolder {
    PassableFolder() {
        std::string pattern = (fs::temp_directory_path() / "quorvane-broker-XXXXXX").string();
        // mkdtemp writes the chosen name into the buffer, which is why the pattern is a mutable
        // string. It creates the folder as 0700; 0711 then lets others pass through to a known
        // name without listing the folder.
        path = ::mkdtemp(pattern.data());
        ::chmod(path.c_str(), 0711);
    }
    ~PassableFolder() { fs::remove_all(path); }
    fs::path path;
};

TEST_F(BrokerSocketTest, OnlyRootAndTheSessionUserAreServed) {
    const PassableFolder passable;
    folder_ = passable.path / "quorvane";
    auto folder = open_runtime_folder(folder_);
    ASSERT_TRUE(folder);
    // Session user 1000 is neither root nor kNobody, so the first child counts as a stranger.
    auto server = InputPipeServer::listen(folder_, folder->get(), 1000, ":5");
    ASSERT_TRUE(server) << server.error().full();
    const std::string path = (folder_ / kInputPipeName).string();

    // Another local user is refused before a byte is read.
    const pid_t stranger = connect_as(kNobody, path);
    std::optional<ServedHost> accepted;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (server->refused() == 0 && std::chrono::steady_clock::now() < deadline) {
        // Short waits let the loop look at refused() again. A refusal is not an error: accept
        // succeeds but holds no host.
        auto got = server->accept(100ms);
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->has_value());
    }
    EXPECT_EQ(server->refused(), 1);
    int status = 0;
    ::waitpid(stranger, &status, 0);
    EXPECT_NE(WEXITSTATUS(status), 0) << "the refused peer's write should fail";

    // The session's user is served.
    server->set_session_user(kNobody);
    const pid_t user = connect_as(kNobody, path);
    while (!accepted && std::chrono::steady_clock::now() < deadline) {
        auto got = server->accept(100ms);
        ASSERT_TRUE(got);
        if (got->has_value()) {
            accepted = std::move(**got);
        }
    }
    ASSERT_TRUE(accepted);
    const PipeRead read = read_pipe_message(accepted->queue.get(), kWait);
    EXPECT_EQ(read.state, PipeRead::State::Message);
    EXPECT_EQ(read.bytes, Bytes{4});
    ::waitpid(user, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child has been reaped, so its end of the queue is closed and the reader must see that.
    EXPECT_EQ(read_pipe_message(accepted->queue.get(), kWait).state, PipeRead::State::Gone);
}

TEST_F(BrokerSocketTest, MessagesKeepTheirBoundsAndAnOversizedOneEndsTheConnection) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd host(pair[0]);
    const UniqueFd broker(pair[1]);
    // All five messages are sent before the first of them is read, so the buffers must hold them
    // together or send would block. The FORCE options go past the system's limits and need
    // privilege.
    const int big = 4 << 20;
    ASSERT_EQ(::setsockopt(host.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big)), 0);
    ASSERT_EQ(::setsockopt(broker.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)), 0);

    EXPECT_EQ(read_pipe_message(broker.get(), 10ms).state, PipeRead::State::Idle);
    // Each message as queued: its sequence number, then the message the broker reads.
    const auto queued = [](Bytes message) {
        message.insert(message.begin(), kInputQueueSequenceSize, 7);
        return message;
    };
    const Bytes at_limit(kInputPipeMessageLimit - kInputQueueSequenceSize, 3);
    // The empty packet matters because recv returns 0 for it just as for a closed peer, yet it
    // must read as a message. {1, 2, 3} is too short to hold a number. at_limit with its number
    // fills the limit exactly; the last one exceeds it because the number is longer than 7 bytes.
    const std::vector<Bytes> sent = {queued({3, 1, 2}),
                                     {},
                                     {1, 2, 3},
                                     queued(at_limit),
                                     queued(Bytes(kInputPipeMessageLimit - 7, 3))};
    for (const Bytes& message : sent) {
        ASSERT_EQ(::send(host.get(), message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
    }

    // A message without its number reads as an empty (malformed) one; one over the limit ends
    // the connection.
    for (const Bytes& expected : {Bytes{3, 1, 2}, Bytes{}, Bytes{}, at_limit}) {
        const PipeRead read = read_pipe_message(broker.get(), kWait);
        EXPECT_EQ(read.state, PipeRead::State::Message);
        EXPECT_EQ(read.bytes, expected);
    }
    // The host end is still open, so Gone comes from the oversized message alone.
    EXPECT_EQ(read_pipe_message(broker.get(), kWait).state, PipeRead::State::Gone);
}

TEST_F(BrokerSocketTest, SecureFramePublishedByTheWriterReadsBackWhole) {
    auto folder = open_runtime_folder(folder_);
    ASSERT_TRUE(folder);
    // A link left at the file's name is replaced, never followed.
    const fs::path victim = dir_.path() / "victim";
    fs::create_directory(victim);
    // The link dangles inside an existing folder, so a writer that followed it would create
    // victim/x.
    fs::create_symlink(victim / "x", folder_ / kSecureScreenFileName);

    auto writer = SecureScreenWriter::create(folder->get(), kNobody);
    ASSERT_TRUE(writer) << writer.error().full();
    EXPECT_FALSE(fs::exists(victim / "x"));
    struct stat info {};
    ASSERT_EQ(::lstat((folder_ / kSecureScreenFileName).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The group, set to kNobody, may read the frame but not write it, and others get nothing.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_gid, kNobody);
    EXPECT_EQ(read_secure_frame(folder_).state, SecureScreenFrame::State::NotPresent);

    Bytes pixels(3 * 2 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i);
    }
    const uint64_t before = writer->seq();
    ASSERT_TRUE(writer->publish(3, 2, pixels));
    auto frame = read_secure_frame(folder_);
    ASSERT_EQ(frame.state, SecureScreenFrame::State::Frame);
    EXPECT_EQ(frame.width, 3u);
    EXPECT_EQ(frame.height, 2u);
    EXPECT_EQ(frame.stride, 12u);
    // A finished frame has an even sequence number, higher than the one before publishing.
    EXPECT_GT(frame.seq, before);
    EXPECT_EQ(frame.seq % 2, 0u);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // The fourth byte of each pixel comes back as 255 whatever was put in: byte 3 goes in as 3
        // and reads 255, while byte 4 stays 4.
        EXPECT_EQ(frame.pixels[i], i % 4 == 3 ? 255 : pixels[i]) << i;
    }

    // This buffer has the right size, so the width alone is refused. Next come a zero width and a
    // 2 by 2 frame with 15 of its 16 bytes.
    EXPECT_FALSE(writer->publish(3841, 1, Bytes(3841 * 4)));
    EXPECT_FALSE(writer->publish(0, 1, Bytes(4)));
    EXPECT_FALSE(writer->publish(2, 2, Bytes(15)));
    writer->clear();
    EXPECT_EQ(read_secure_frame(folder_).state, SecureScreenFrame::State::NotPresent);
}

}  // namespace
}  // namespace quorvane::os
