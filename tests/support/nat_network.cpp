/*
 * Builds a small internet out of network namespaces: two home networks, each behind a router that
 * masquerades, joined by a namespace that plays the internet. A sleeping process holds each
 * namespace open, and its pid is the handle by which everything else reaches it. build() starts
 * the holders, waits until each has left the test's own network, then runs a list of ip, sysctl
 * and nft commands inside them. Afterwards tests open sockets or run programs at a chosen spot,
 * and change or read the nft rules through run_in(). Ending the holders in the destructor takes
 * the networks down.
 */
#include "support/nat_network.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/temp_dir.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// Generous: the machine may be loaded; every wait ends as soon as its event comes.
constexpr auto kPatience = std::chrono::minutes(2);

// The result indexes holders_, so each spot needs an entry there.
std::size_t index_of(NetSpot spot) {
    return static_cast<std::size_t>(spot);
}

// For a namespace link the target names the namespace, so equal texts mean the same one. A link
// that cannot be read gives an empty text, not an exception.
std::string link_target(const std::string& path) {
    std::error_code error;
    return std::filesystem::read_symlink(path, error).string();
}

// What the routers do: masquerade what leaves for the internet; from there let in only
// answers. An unsolicited datagram is dropped in the input hook, before its connection
// entry is confirmed, so the router keeps no trace of it that could take the port a later
// outgoing mapping wants.
constexpr const char* kRouterRules = R"(table ip router {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "wan" masquerade
    }
    chain forward {
        type filter hook forward priority filter; policy accept;
        iifname "wan" ct state != { established, related } drop
    }
    chain input {
        type filter hook input priority filter; policy accept;
        iifname "wan" ct state new drop
    }
}
)";

// The internet counts what goes straight from one router to the other; a second chain,
// before the counting one, drops it while the direct path is blocked.
constexpr const char* kInternetRules = R"(table ip internet {
    counter direct { }
    chain block {
        type filter hook forward priority filter; policy accept;
    }
    chain count {
        type filter hook forward priority 10; policy accept;
        ip saddr 198.18.1.2 ip daddr 198.18.2.2 counter name "direct"
        ip saddr 198.18.2.2 ip daddr 198.18.1.2 counter name "direct"
    }
}
)";

}  // namespace

asio::ip::address_v4 NatNetwork::internet_address(int n) {
    return asio::ip::address_v4({198, 18, 0, static_cast<uint8_t>(n)});
}

asio::ip::address_v4 NatNetwork::router_address(NetSpot side) {
    const bool host = side == NetSpot::host || side == NetSpot::host_router;
    return asio::ip::address_v4({198, 18, static_cast<uint8_t>(host ? 1 : 2), 2});
}

asio::ip::address_v4 NatNetwork::home_address(NetSpot side) {
    if (side == NetSpot::sleeping) {
        return asio::ip::address_v4({10, 1, 0, 5});
    }
    const bool host = side == NetSpot::host || side == NetSpot::host_router;
    return asio::ip::address_v4({10, static_cast<uint8_t>(host ? 1 : 2), 0, 2});
}

std::unique_ptr<NatNetwork> NatNetwork::create(std::string& why_not) {
    for (const char* tool : {"unshare", "nsenter", "ip", "nft", "sysctl", "sleep"}) {
        if (find_program(tool).empty()) {
            why_not = std::string(tool) + " is not installed (see scripts/packages.txt)";
            return nullptr;
        }
    }
    std::unique_ptr<NatNetwork> network(new NatNetwork());
    // When this fails, leaving the function destroys the network, which ends the holders already
    // started.
    if (!network->build(why_not)) {
        return nullptr;
    }
    return network;
}

NatNetwork::~NatNetwork() {
    for (auto& holder : holders_) {
        if (holder.pid > 0) {
            end_fixture_process(holder.pid, false, SIGKILL);
        }
    }
}

bool NatNetwork::build(std::string& why_not) {
    const std::string own = link_target("/proc/self/ns/net");
    // All holders are started before any is waited for, so they get ready side by side.
    for (auto& holder : holders_) {
        FixtureCommand command;
        command.argv = {"unshare", "--net", "--", "sleep", "infinity"};
        // The signal comes when the starting thread ends, not only the process, so the thread that
        // creates the network must live as long as the network is used.
        command.death_signal = SIGKILL;
        holder.pid = start_fixture_process(command);
        if (holder.pid <= 0) {
            why_not = "could not start a namespace holder";
            return false;
        }
        holder.net_path = "/proc/" + std::to_string(holder.pid) + "/ns/net";
    }
    // A holder is ready once it runs in a namespace of its own; one that ends was refused.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (auto& holder : holders_) {
        for (;;) {
            if (auto status = wait_fixture_process(holder.pid, 0ms)) {
                // The wait has already reaped this child; without the -1 the destructor would
                // signal a pid that may belong to another process by then.
                holder.pid = -1;
                why_not =
                    "network namespaces are not allowed here (unshare --net failed; the "
                    "NAT tests need root or CAP_SYS_ADMIN)";
                return false;
            }
            const std::string mine = link_target(holder.net_path);
            // The start returns once unshare runs, which is before it has made the new namespace.
            // Until then the link still shows the test's own network, and the steps below would
            // reconfigure that one.
            if (!mine.empty() && mine != own) {
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                why_not = "a namespace holder did not enter its namespace";
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    const TempDir folder;
    const auto router_rules = folder.path() / "router.nft";
    const auto internet_rules = folder.path() / "internet.nft";
    // The unnamed stream closes at the end of the statement, so the rules are fully written before
    // nft reads the file.
    std::ofstream(router_rules) << kRouterRules;
    std::ofstream(internet_rules) << kInternetRules;

    // `ip link add ... netns` takes the pid of a process and puts the peer end straight into that
    // process's namespace.
    auto pid_text = [this](NetSpot spot) { return std::to_string(holders_[index_of(spot)].pid); };
    // Steps are only collected here and run in order further down, up to the first that fails; a
    // step may rely on the ones listed before it.
    struct Step {
        NetSpot spot;
        std::vector<std::string> argv;
    };
    std::vector<Step> steps;
    for (auto spot : {NetSpot::internet, NetSpot::host_router, NetSpot::host,
                      NetSpot::viewer_router, NetSpot::viewer, NetSpot::sleeping}) {
        steps.push_back({spot, {"ip", "link", "set", "lo", "up"}});
    }
    for (int n = 1; n <= 4; ++n) {
        steps.push_back(
            {NetSpot::internet,
             {"ip", "addr", "add", internet_address(n).to_string() + "/32", "dev", "lo"}});
    }
    // Forwarding is a setting of each namespace, so the internet and both routers turn it on for
    // themselves.
    steps.push_back({NetSpot::internet, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}});
    steps.push_back({NetSpot::internet, {"nft", "-f", internet_rules.string()}});
    for (auto [router, home, outside, number] :
         {std::tuple{NetSpot::host_router, NetSpot::host, std::string("to_host"), 1},
          std::tuple{NetSpot::viewer_router, NetSpot::viewer, std::string("to_viewer"), 2}}) {
        const std::string n = std::to_string(number);
        const std::string wan_net = "198.18." + n;
        const std::string lan_net = "10." + n + ".0";
        // The router's end must be called "wan", the name the rules in kRouterRules match on.
        steps.push_back({NetSpot::internet,
                         {"ip", "link", "add", outside, "type", "veth", "peer", "name", "wan",
                          "netns", pid_text(router)}});
        steps.push_back(
            {NetSpot::internet, {"ip", "addr", "add", wan_net + ".1/24", "dev", outside}});
        steps.push_back({NetSpot::internet, {"ip", "link", "set", outside, "up"}});
        // The home network: a bridge in the router with a port to each PC of it.
        steps.push_back({router, {"ip", "link", "add", "lan", "type", "bridge"}});
        std::vector<std::pair<NetSpot, std::string>> members = {{home, "home"}};
        if (home == NetSpot::host) {
            members.emplace_back(NetSpot::sleeping, "sleeping");
        }
        for (const auto& [member, port] : members) {
            steps.push_back({router,
                             {"ip", "link", "add", port, "type", "veth", "peer", "name", "eth0",
                              "netns", pid_text(member)}});
            steps.push_back({router, {"ip", "link", "set", port, "master", "lan"}});
            steps.push_back({router, {"ip", "link", "set", port, "up"}});
        }
        steps.push_back({router, {"ip", "addr", "add", wan_net + ".2/24", "dev", "wan"}});
        steps.push_back({router, {"ip", "addr", "add", lan_net + ".1/24", "dev", "lan"}});
        steps.push_back({router, {"ip", "link", "set", "wan", "up"}});
        steps.push_back({router, {"ip", "link", "set", "lan", "up"}});
        // The kernel refuses a gateway it cannot reach, so the address and the link-up of "wan"
        // have to come first. The PCs' default routes follow the same order.
        steps.push_back({router, {"ip", "route", "add", "default", "via", wan_net + ".1"}});
        steps.push_back({router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}});
        steps.push_back({router, {"nft", "-f", router_rules.string()}});
        steps.push_back({home, {"ip", "addr", "add", lan_net + ".2/24", "dev", "eth0"}});
        steps.push_back({home, {"ip", "link", "set", "eth0", "up"}});
        steps.push_back({home, {"ip", "route", "add", "default", "via", lan_net + ".1"}});
    }
    // Stands after the loop because the loop creates this eth0. The leading 02 marks a locally
    // administered address, used here in place of a random one.
    steps.push_back(
        {NetSpot::sleeping, {"ip", "link", "set", "eth0", "address", "02:00:00:00:00:05"}});
    steps.push_back({NetSpot::sleeping, {"ip", "addr", "add", "10.1.0.5/24", "dev", "eth0"}});
    steps.push_back({NetSpot::sleeping, {"ip", "link", "set", "eth0", "up"}});
    steps.push_back({NetSpot::sleeping, {"ip", "route", "add", "default", "via", "10.1.0.1"}});
    for (const auto& step : steps) {
        std::string output;
        const int code = run_in(step.spot, step.argv, &output);
        if (code != 0) {
            why_not = "setting up the NAT network failed:";
            for (const auto& word : step.argv) {
                why_not += " " + word;
            }
            why_not += " (exit " + std::to_string(code) + "): " + output;
            return false;
        }
    }
    return true;
}

const std::string& NatNetwork::net_path(NetSpot spot) const {
    return holders_[index_of(spot)].net_path;
}

// setns() moves the calling thread alone, so other threads keep their network while `work` runs. A
// thread that `work` starts would inherit the spot's network and stay in it. Throws without
// running `work` when the namespace cannot be entered.
void NatNetwork::within(NetSpot spot, const std::function<void()>& work) const {
    // thread-self, not self: the latter shows the main thread's namespace, which need not be this
    // thread's.
    const UniqueFd own(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    const UniqueFd target(open(net_path(spot).c_str(), O_RDONLY | O_CLOEXEC));
    if (!own || !target || setns(target.get(), CLONE_NEWNET) != 0) {
        throw std::runtime_error("cannot enter the namespace " + net_path(spot));
    }
    // Goes back even when `work` throws. It is declared after `own`, so it is destroyed first,
    // while that descriptor is still open.
    struct Back {
        int fd;
        ~Back() {
            if (setns(fd, CLONE_NEWNET) != 0) {
                std::terminate();  // the thread would go on in the wrong network
            }
        }
    } back{own.get()};
    work();
}

UniqueFd NatNetwork::udp_socket(NetSpot spot, const quorvane::net::SocketAddress& local) const {
    UniqueFd fd;
    within(spot, [&] {
        fd.reset(
            socket(local.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    });
    // A socket belongs for life to the namespace it was created in, so binding it after the thread
    // has gone back still binds at the spot.
    const auto raw = quorvane::net::to_raw(local);
    if (!fd || bind(fd.get(), raw.data(), raw.length) != 0) {
        throw std::runtime_error("cannot bind a UDP socket to " +
                                 quorvane::proto::socket_addr_text(local));
    }
    return fd;
}

// {"ip", "link"} becomes {"nsenter", "--net=/proc/123/ns/net", "--", "ip", "link"}; the "--" keeps
// nsenter from reading the command's options as its own. As the program started is now nsenter, a
// missing command shows as a nonzero exit, not as a failed start.
FixtureCommand NatNetwork::command_in(NetSpot spot, FixtureCommand command) const {
    std::vector<std::string> argv{"nsenter", "--net=" + net_path(spot), "--"};
    argv.insert(argv.end(), command.argv.begin(), command.argv.end());
    command.argv = std::move(argv);
    return command;
}

// Gives the exit code, or -1 when the command could not be started, was ended by a signal or
// outlasted kPatience. Both output streams share one pipe, so `output` also holds the error text
// that callers put in their exceptions.
int NatNetwork::run_in(NetSpot spot, const std::vector<std::string>& argv,
                       std::string* output) const {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return -1;
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    FixtureCommand command;
    command.argv = argv;
    command.stdout_fd = write_end.get();
    command.stderr_fd = write_end.get();
    command.death_signal = SIGKILL;
    const pid_t pid = start_fixture_process(command_in(spot, command));
    // While this process holds a write end, the read below would never see the end of the output.
    write_end.reset();
    if (pid <= 0) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    // Reads everything before waiting for the exit, since a command facing a full pipe would block
    // and never end.
    for (;;) {
        const ssize_t got = read(read_end.get(), buffer, sizeof(buffer));
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    if (output != nullptr) {
        *output = std::move(text);
    }
    const auto status = wait_fixture_process(pid, kPatience);
    if (!status) {
        end_fixture_process(pid, false, SIGKILL);
        return -1;
    }
    // The low seven bits hold the ending signal. Exit code 2 arrives as 512: those bits are 0, and
    // 512 >> 8 is 2. A SIGKILL arrives as 9 and gives -1.
    return (*status & 0x7f) == 0 ? (*status >> 8) & 0xff : -1;
}

void NatNetwork::set_direct_path_blocked(bool blocked) {
    // Emptying the chain first makes repeated calls harmless and is all that unblocking takes.
    std::vector<std::vector<std::string>> commands{
        {"nft", "flush", "chain", "ip", "internet", "block"}};
    if (blocked) {
        // The rules name the routers because masquerading has replaced the home addresses by the
        // time a packet crosses the internet. The internet's own addresses stay reachable, as
        // traffic to them is not forwarded.
        for (auto [from, to] : {std::pair{NetSpot::host, NetSpot::viewer},
                                std::pair{NetSpot::viewer, NetSpot::host}}) {
            commands.push_back({"nft", "add", "rule", "ip", "internet", "block", "ip", "saddr",
                                router_address(from).to_string(), "ip", "daddr",
                                router_address(to).to_string(), "drop"});
        }
    }
    for (const auto& argv : commands) {
        std::string output;
        if (run_in(NetSpot::internet, argv, &output) != 0) {
            throw std::runtime_error("nft refused to change the direct path: " + output);
        }
    }
}

// Sends UDP that reaches the router's outside at `port` to the same port of `to`, which should be
// a PC in that home. Forwards add up over calls; adding the chain again is no error to nft.
void NatNetwork::forward_port(NetSpot side, uint16_t port, asio::ip::address_v4 to) {
    const NetSpot router = side == NetSpot::viewer || side == NetSpot::viewer_router
                               ? NetSpot::viewer_router
                               : NetSpot::host_router;
    const std::string dport = std::to_string(port);
    const std::vector<std::vector<std::string>> commands{
        {"nft", "add", "chain", "ip", "router", "prerouting",
         "{ type nat hook prerouting priority dstnat; policy accept; }"},
        {"nft", "add", "rule", "ip", "router", "prerouting", "iifname", "wan", "udp", "dport",
         dport, "dnat", "to", to.to_string()},
        // Ahead of the rule that drops what nobody inside asked for.
        {"nft", "insert", "rule", "ip", "router", "forward", "iifname", "wan", "ct", "status",
         "dnat", "accept"},
    };
    for (const auto& argv : commands) {
        std::string output;
        if (run_in(router, argv, &output) != 0) {
            throw std::runtime_error("nft refused the port forward: " + output);
        }
    }
}

// Packets in both directions since the network was built, without those dropped while the path was
// blocked. Reading does not reset the count, so a test compares two readings.
uint64_t NatNetwork::direct_packets() const {
    std::string output;
    if (run_in(NetSpot::internet, {"nft", "list", "counter", "ip", "internet", "direct"},
               &output) != 0) {
        throw std::runtime_error("nft cannot list the direct counter: " + output);
    }
    std::smatch match;
    // From "packets 12 bytes 3400" this captures 12.
    if (!std::regex_search(output, match, std::regex(R"(packets (\d+))"))) {
        throw std::runtime_error("unexpected nft counter listing: " + output);
    }
    return std::stoull(match[1].str());
}

// The pids come in the order of the NetSpot values. The network still owns the processes and ends
// them itself.
std::vector<pid_t> NatNetwork::holders() const {
    std::vector<pid_t> pids;
    for (const auto& holder : holders_) {
        pids.push_back(holder.pid);
    }
    return pids;
}

}  // namespace quorvane::test
