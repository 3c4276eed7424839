/*
 * Checks how a state letter is read from /proc stat text and mapped to a ProcessState, then how a
 * PeerProcess taken from a connected socket follows a live process. The second test forks a child
 * that listens and spins, while the parent connects, then stops, continues and kills it. A pipe
 * orders the start and waitpid each later change.
 */
#include "os/linux/peer_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvane::os {
namespace {

TEST(ProcStat, TheStateIsReadAfterTheNameWhateverItHolds) {
    struct Case {
        std::string text;
        std::optional<char> state;
    };
    // The name ends at the last closing bracket, so `(a) T 1 2 (b) R 1` gives R, not T. One space,
    // one letter and another space must follow: `RR`, a missing tail, a doubled space or a digit
    // give nullopt.
    const Case cases[] = {
        {"42 (quorvane) S 1 42 42 0 -1", 'S'},
        // A name made to look like the fields that follow it.
        {"42 (a) T 1 2 (b) R 1 42 42 0 -1", 'R'},
        {"42 (x y) t 1", 't'},
        {"42 (x) RR 1", std::nullopt},
        {"42 (x) R", std::nullopt},
        {"42 (x)  R 1", std::nullopt},
        {"42 (x) 7 1", std::nullopt},
        {"42 x) R 1", std::nullopt},
        {"42 )x( R 1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_proc_stat_state(c.text), c.state) << c.text;
    }
    EXPECT_EQ(process_state_of('T'), ProcessState::Stopped);
    EXPECT_EQ(process_state_of('Z'), ProcessState::Ended);
    EXPECT_EQ(process_state_of('D'), ProcessState::Sleeping);
    EXPECT_EQ(process_state_of('?'), ProcessState::Unknown);
}

// The process behind a socket as the kernel sees it: one that runs, is stopped, and ended.
TEST(PeerProcess, TellsARunningAStoppedAndAnEndedPeerApart) {
    test::TempDir dir;
    const std::string path = (dir.path() / "peer.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 1) != 0) {
            ::_exit(1);
        }
        (void)!::write(ready[1], "x", 1);
        // Volatile keeps the compiler from dropping the loop, so the child stays runnable instead
        // of sleeping.
        volatile uint64_t spin = 0;
        for (;;) {
            spin = spin + 1;
        }
    }
    char byte = 0;
    // Blocks until the child listens; an earlier connect could find no socket.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The child never accepts: being queued in the listen backlog is enough.
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    auto peer = PeerProcess::of_socket(fd);
    ::close(fd);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid(), child);

    EXPECT_EQ(peer->state(), ProcessState::Runnable) << "it spins";
    ::kill(child, SIGSTOP);
    ::waitpid(child, nullptr, WUNTRACED);
    // kill only sends the signal; waitpid with WUNTRACED returns once the child has really
    // stopped.
    EXPECT_EQ(peer->state(), ProcessState::Stopped);
    ::kill(child, SIGCONT);
    ::waitpid(child, nullptr, WCONTINUED);
    EXPECT_EQ(peer->state(), ProcessState::Runnable);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child is already reaped here, so its pid names no process.
    EXPECT_EQ(peer->state(), ProcessState::Ended);
}

}  // namespace
}  // namespace quorvane::os
