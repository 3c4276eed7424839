/*
 * Checks local_ipv4() in child processes that each get a network namespace of their own, so the
 * result depends on the links and routes a test builds and not on the machine's. The child's exit
 * code carries the verdict back: 0 for the expected answer, 1 for a wrong one, 77 for a skip.
 */
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "net/local_address.h"

namespace quorvane::net {
namespace {

constexpr int kSkip = 77;

// Runs `body` in a child process inside a fresh network namespace; its result is the exit
// code, or kSkip when namespaces are not allowed here.
template <class Body>
int in_network_namespace(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) {
            ::_exit(kSkip);
        }
        ::_exit(body());
    }
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal gives
    // -1, which is neither 0 nor kSkip and fails the test.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalIpv4, NothingWithoutANetwork) {
    const int result = in_network_namespace([] { return local_ipv4() ? 1 : 0; });
    if (result == kSkip) {
        GTEST_SKIP() << "no network namespaces here";
    }
    EXPECT_EQ(result, 0);
}

TEST(LocalIpv4, TheSourceAddressOfTheDefaultRoute) {
    const int result = in_network_namespace([] {
        const int setup = std::system(
            "ip link add q0 type veth peer name q1 && ip addr add 10.77.0.5/24 dev q0 && "
            "ip link set q0 up && ip link set q1 up && "
            "ip route add default via 10.77.0.1 dev q0");
        if (setup != 0) {
            return kSkip;
        }
        const auto address = local_ipv4();
        return address && address->to_string() == "10.77.0.5" ? 0 : 1;
    });
    if (result == kSkip) {
        GTEST_SKIP() << "cannot build a test network here";
    }
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace quorvane::net
