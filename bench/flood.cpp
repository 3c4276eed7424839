// A real host (the built program's `host` command on a private X display) under a flood of
// handshakes that are never finished and of connections that never log in but fill their
// streams: how much memory and processor time the host spends on it, whether it gives the
// memory back afterwards, and how long a real viewer takes to log in meanwhile.
//
// Usage: bench_flood [seconds] [handshakes]   (10 s and 20,000 handshakes by default)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/runtime/timeout.h"
#include "net/auth.h"
#include "net/connect.h"
#include "support/desktop/run_binary.h"
#include "support/net/hostile_quic_client.h"
#include "support/net/peer_from.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvane::net::test::HostileQuicClient;

constexpr const char* kPassword = "flood7";
// Connections that log in never: fewer than the host serves unauthenticated at once, so a
// real viewer still finds a place.
constexpr size_t kHolders = 8;
constexpr size_t kStreamsPerHolder = 8;
constexpr size_t kBytesPerStream = 4 << 20;

// One login as the viewer makes it: dialling, then the password exchange within the viewer's
// own deadline.
quorvane::Status log_in_once(quorvane::Runtime& runtime, uint16_t port) {
    return runtime.block_on(quorvane::net::test::log_in_from(
        asio::ip::address_v4::loopback(),
        quorvane::net::SocketAddress(asio::ip::address_v4::loopback(), port), kPassword, nullptr));
}

struct Login {
    // Seconds from the first dial until the host's session information arrived; negative
    // when the owner never got in.
    double seconds = -1;
    int tries = 0;
};

// The owner logging in: a refused or lapsed try is made again 3 s later, as a person does,
// for at most a minute.
Login log_in(quorvane::Runtime& runtime, uint16_t port) {
    const auto started = Clock::now();
    Login login;
    while (Clock::now() - started < 60s) {
        ++login.tries;
        auto result = log_in_once(runtime, port);
        if (result) {
            login.seconds = std::chrono::duration<double>(Clock::now() - started).count();
            return login;
        }
        std::fprintf(stderr, "login try %d failed: %s\n", login.tries,
                     result.error().full().c_str());
        std::this_thread::sleep_for(3s);
    }
    return login;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvane::test;
    const auto seconds = std::chrono::seconds(argc > 1 ? std::stoi(argv[1]) : 10);
    const size_t handshakes = argc > 2 ? std::stoul(argv[2]) : 20'000;

    Xvfb xvfb(1280, 720);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    TempDir home;
    std::filesystem::create_directories(home.path() / "runtime");
    std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
    const std::map<std::string, std::string> env{
        {"DISPLAY", xvfb.display()},
        {"HOME", (home.path() / "home").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"XDG_CACHE_HOME", (home.path() / "cache").string()},
        {"XDG_STATE_HOME", (home.path() / "state").string()},
        {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
        {"PULSE_SERVER", ""},
        {"QUORVANE_LOG", ""},
    };
    QuorvaneChild host({"host", "--port", "0", "--password", kPassword}, env);
    const std::string listening = "жду подключений на UDP 0.0.0.0:";
    if (!host.wait_for_err(listening, 30s)) {
        std::fprintf(stderr, "the host did not start:\n%s", host.err().c_str());
        return 1;
    }
    const std::string err = host.err();
    const size_t at = err.find(listening) + listening.size();
    const auto port = static_cast<uint16_t>(std::stoi(err.substr(at, err.find('\n', at) - at)));
    const quorvane::net::SocketAddress address(asio::ip::address_v4::loopback(), port);

    quorvane::Runtime runtime(quorvane::RuntimeFlavor::MultiThread, 2);
    const Login quiet_login = log_in(runtime, port);
    std::this_thread::sleep_for(1s);
    const double rss_before = quorvane::test::process_rss_bytes(host.pid());
    const double cpu_before = process_cpu_seconds(host.pid());

    std::atomic<bool> flooding{true};
    quorvane::test::PeakRss peak(host.pid(), rss_before);
    // Unfinished handshakes from many ports of several addresses.
    std::vector<asio::ip::address> sources;
    for (int i = 10; i < 26; ++i) {
        sources.push_back(asio::ip::make_address("127.0.0." + std::to_string(i)));
    }
    size_t flooded = 0;
    std::thread flood([&] {
        flooded = HostileQuicClient::flood_half_open(address, handshakes, sources, 64, seconds);
    });
    // Connections that open a login they never finish and fill streams beside it.
    std::thread holders([&] {
        std::vector<std::unique_ptr<HostileQuicClient>> clients;
        for (size_t i = 0; i < kHolders; ++i) {
            auto client = std::make_unique<HostileQuicClient>(
                address, quorvane::net::test::HostileHello{},
                asio::ip::make_address("127.0.0." + std::to_string(40 + i)));
            if (!client->handshake(10s).completed) {
                continue;
            }
            // A frame announced at 1000 bytes, of which a few come.
            (void)client->open_stream({0xE8, 0x03, 0x00, 0x00, 1, 2, 3});
            for (size_t s = 0; s < kStreamsPerHolder; ++s) {
                (void)client->open_stream_with(kBytesPerStream);
            }
            clients.push_back(std::move(client));
        }
        while (flooding.load()) {
            for (auto& client : clients) {
                client->pump_until([] { return false; }, 10ms);
            }
            if (clients.empty()) {
                std::this_thread::sleep_for(10ms);
            }
        }
    });
    // Real logins while all that goes on.
    std::vector<Login> logins;
    const auto flood_start = Clock::now();
    std::this_thread::sleep_for(seconds / 4);
    while (Clock::now() - flood_start < seconds) {
        logins.push_back(log_in(runtime, port));
        std::this_thread::sleep_for(seconds / 4);
    }
    flood.join();
    const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
    const double cpu_flood = process_cpu_seconds(host.pid()) - cpu_before;
    flooding = false;
    holders.join();
    const double rss_peak = peak.stop();
    // Handshakes nobody finishes end after the idle time-out; then the memory should be back.
    std::this_thread::sleep_for(15s);
    const double rss_after = quorvane::test::process_rss_bytes(host.pid());

    double worst_login = -1;
    int most_tries = 0;
    bool failed = false;
    for (const Login& login : logins) {
        worst_login = std::max(worst_login, login.seconds);
        most_tries = std::max(most_tries, login.tries);
        failed = failed || login.seconds < 0;
    }
    std::printf("handshakes sent: %zu\n", flooded);
    std::printf("handshakes per second: %.0f 1/s\n", static_cast<double>(flooded) / flood_seconds);
    std::printf("host memory before: %.1f MB\n", rss_before / 1e6);
    std::printf("host memory growth (peak): %.1f MB\n", (rss_peak - rss_before) / 1e6);
    std::printf("host memory growth (15 s after): %.1f MB\n", (rss_after - rss_before) / 1e6);
    std::printf("host processor time during flood: %.0f %%\n", 100 * cpu_flood / flood_seconds);
    std::printf("login without flood: %.3f s\n", quiet_login.seconds);
    std::printf("login during flood (worst of %zu): %.3f s, at most %d tries\n", logins.size(),
                worst_login, most_tries);
    if (failed || quiet_login.seconds < 0) {
        std::fprintf(stderr, "a login failed\n");
        return 1;
    }
    return 0;
}
