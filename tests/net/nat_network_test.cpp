// The NAT network fixture behaves like two home routers on a small internet: what goes out
// leaves under the router's address, answers come back, strangers stay out, and two ends that
// each send to the other's public mapping punch through both routers.
#include "support/nat_network.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fixture_process.h"
#include "support/temp_dir.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using quorvane::net::SocketAddress;

constexpr auto kPatience = 120s;

constexpr const char* kReportFolder = "QUORVANE_TEST_NAT_REPORT";

bool eventually(const std::function<bool()>& condition) {
    return quorvane::test::eventually(condition, kPatience, 20ms);
}

struct Received {
    std::string text;
    SocketAddress source;
};

void send_text(const UniqueFd& fd, const SocketAddress& to, const std::string& text) {
    const auto raw = quorvane::net::to_raw(to);
    ASSERT_EQ(sendto(fd.get(), text.data(), text.size(), 0, raw.data(), raw.length),
              static_cast<ssize_t>(text.size()));
}

std::optional<Received> receive(const UniqueFd& fd, std::chrono::milliseconds limit = kPatience) {
    pollfd waiter{fd.get(), POLLIN, 0};
    if (poll(&waiter, 1, static_cast<int>(limit.count())) != 1) {
        return std::nullopt;
    }
    char buffer[1500];
    quorvane::net::RawAddress raw;
    raw.length = sizeof(raw.storage);
    const ssize_t got = recvfrom(fd.get(), buffer, sizeof(buffer), 0, raw.data(), &raw.length);
    if (got < 0) {
        return std::nullopt;
    }
    return Received{std::string(buffer, static_cast<std::size_t>(got)),
                    quorvane::net::from_raw(raw.data(), raw.length)};
}

SocketAddress at(asio::ip::address_v4 address, uint16_t port) {
    return SocketAddress(address, port);
}

class NatNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        network_ = NatNetwork::create(why_not);
        if (!network_) {
            GTEST_SKIP() << "NAT network unavailable: " << why_not;
        }
        server_ =
            network_->udp_socket(NetSpot::internet, at(NatNetwork::internet_address(1), 3478));
        host_ =
            network_->udp_socket(NetSpot::host, at(NatNetwork::home_address(NetSpot::host), 40000));
        viewer_ = network_->udp_socket(NetSpot::viewer,
                                       at(NatNetwork::home_address(NetSpot::viewer), 50000));
    }

    // What the server sees as the sender's address after one datagram from `fd`.
    SocketAddress public_mapping(const UniqueFd& fd) {
        send_text(fd, at(NatNetwork::internet_address(1), 3478), "where am I");
        auto seen = receive(server_);
        EXPECT_TRUE(seen.has_value());
        return seen ? seen->source : SocketAddress();
    }

    std::unique_ptr<NatNetwork> network_;
    UniqueFd server_;
    UniqueFd host_;
    UniqueFd viewer_;
};

TEST_F(NatNetworkTest, OutgoingLeavesUnderTheRoutersAddressAndAnswersComeBack) {
    const SocketAddress mapping = public_mapping(host_);
    EXPECT_EQ(mapping.address(), asio::ip::address(NatNetwork::router_address(NetSpot::host)));

    send_text(server_, mapping, "answer");
    const auto answer = receive(host_);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->text, "answer");
    EXPECT_EQ(answer->source, at(NatNetwork::internet_address(1), 3478));

    EXPECT_EQ(public_mapping(viewer_).address(),
              asio::ip::address(NatNetwork::router_address(NetSpot::viewer)));
}

// Strangers stay out, both before the host sent anything and when another server sends to a
// mapping the host opened toward the first one. Each stranger's datagram is followed on the
// same path by an expected answer, which must be the first thing the host receives.
TEST_F(NatNetworkTest, UnsolicitedDatagramsDoNotGetIn) {
    const SocketAddress guessed = at(NatNetwork::router_address(NetSpot::host), 40000);
    const UniqueFd stranger =
        network_->udp_socket(NetSpot::internet, at(NatNetwork::internet_address(2), 3478));
    send_text(stranger, guessed, "before any mapping");

    const SocketAddress mapping = public_mapping(host_);
    send_text(stranger, mapping, "to an open mapping");
    send_text(server_, mapping, "answer");
    const auto first = receive(host_);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text, "answer");
}

TEST_F(NatNetworkTest, TwoEndsPunchThroughBothRouters) {
    const SocketAddress host_public = public_mapping(host_);
    const SocketAddress viewer_public = public_mapping(viewer_);
    const uint64_t direct_before = network_->direct_packets();

    // The host's first datagram opens its router and is dropped by the viewer's; the
    // viewer's then finds the host's router open, and from then on both get through.
    send_text(host_, viewer_public, "punch from host");
    send_text(viewer_, host_public, "punch from viewer");
    const auto at_host = receive(host_);
    ASSERT_TRUE(at_host.has_value());
    EXPECT_EQ(at_host->text, "punch from viewer");
    EXPECT_EQ(at_host->source, viewer_public);

    send_text(host_, viewer_public, "through");
    const auto at_viewer = receive(viewer_);
    ASSERT_TRUE(at_viewer.has_value());
    EXPECT_EQ(at_viewer->text, "through");
    EXPECT_EQ(at_viewer->source, host_public);

    EXPECT_GE(network_->direct_packets(), direct_before + 3);
}

TEST_F(NatNetworkTest, BlockedDirectPathLeavesOnlyTheServerRoad) {
    const SocketAddress host_public = public_mapping(host_);
    const SocketAddress viewer_public = public_mapping(viewer_);
    network_->set_direct_path_blocked(true);
    const uint64_t direct_before = network_->direct_packets();

    send_text(host_, viewer_public, "punch from host");
    send_text(viewer_, host_public, "punch from viewer");
    send_text(server_, host_public, "by the server");
    const auto first = receive(host_);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text, "by the server");
    EXPECT_EQ(network_->direct_packets(), direct_before);

    network_->set_direct_path_blocked(false);
    send_text(viewer_, host_public, "open again");
    const auto again = receive(host_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->text, "open again");
}

// The helper: builds the network, reports its namespace holders and waits to be killed.
TEST(NatNetworkCleanup, DISABLED_HelperHoldsNetwork) {
    const char* folder = std::getenv(kReportFolder);
    ASSERT_NE(folder, nullptr);
    std::string why_not;
    const auto network = NatNetwork::create(why_not);
    ASSERT_TRUE(network) << why_not;
    const auto report = std::filesystem::path(folder) / "report";
    {
        std::ofstream out(report.string() + ".part");
        for (const pid_t pid : network->holders()) {
            out << pid << ' ';
        }
    }
    std::filesystem::rename(report.string() + ".part", report);
    for (;;) {
        pause();
    }
}

TEST(NatNetworkCleanup, NamespacesGoWhenTheTestProcessIsKilled) {
    {
        std::string why_not;
        if (!NatNetwork::create(why_not)) {
            GTEST_SKIP() << "NAT network unavailable: " << why_not;
        }
    }
    const TempDir folder;
    FixtureCommand command;
    command.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                    "--gtest_also_run_disabled_tests",
                    "--gtest_filter=NatNetworkCleanup.DISABLED_HelperHoldsNetwork"};
    command.env = {{kReportFolder, folder.path().string()}};
    command.death_signal = SIGKILL;
    const pid_t helper = start_fixture_process(command);
    ASSERT_GT(helper, 0);
    const auto report = folder.path() / "report";
    bool helper_ended = false;
    ASSERT_TRUE(eventually([&] {
        helper_ended = wait_fixture_process(helper, 0ms).has_value();
        return helper_ended || std::filesystem::exists(report);
    }));
    ASSERT_FALSE(helper_ended) << "the helper ended before it reported its network";
    std::ifstream in(report);
    std::vector<pid_t> holders;
    for (pid_t pid = 0; in >> pid;) {
        holders.push_back(pid);
    }
    ASSERT_EQ(holders.size(), 6u);
    for (const pid_t pid : holders) {
        ASSERT_FALSE(process_gone(pid));
    }

    kill(helper, SIGKILL);
    ASSERT_TRUE(wait_fixture_process(helper, kPatience));
    // Nothing else holds the namespaces, so they, their links and their rules go with these.
    for (const pid_t pid : holders) {
        EXPECT_TRUE(eventually([&] { return process_gone(pid); }))
            << "holder " << pid << " still runs";
    }
}

}  // namespace
}  // namespace quorvane::test
