// A real host (the built program's `host` command on a private X display) guessed at by real
// viewers from many loopback addresses, while its owner logs in as a person does: how long the
// owner waits, and how much memory the host holds meanwhile.
//
// Usage: bench_login_crowd crowd [addresses] [runs]   (64 addresses, 5 runs by default)
//        bench_login_crowd flood [runs]
// crowd: the addresses, launched at once, each start a login with a wrong password every 0.5 s
//        until their first wrong password; the owner from an address of its own with them.
// flood: one address starts a login with a wrong password every 0.5 s, on and on; the owner's
//        viewer, whose device logged in once before, from the same address 20 s later.
// In both the owner runs one login at a time and again 3 s after each refusal. Each run has a
// host of its own; QUORVANE_HOST_BINARY names another build of the program to measure.
//        bench_login_crowd cost
// cost: what the host holds for one connection that has not logged in: 16 logins from 16
//       addresses that send their first message and never their guess, each holding a place.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "net/auth.h"
#include "net/connect.h"
#include "net/device_key.h"
#include "net/session_errors.h"
#include "proto/frames.h"
#include "support/desktop/run_binary.h"
#include "support/net/peer_from.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "crowd7";

asio::ip::address loopback(uint32_t n) {
    return asio::ip::make_address_v4(0x7F000000u + n);
}

// One login from `source` as the viewer makes it, within the viewer's deadline.
asio::awaitable<quorvane::Status> log_in_from(asio::ip::address source, uint16_t port,
                                              std::string password,
                                              const quorvane::net::ViewerIdentity* identity) {
    co_return co_await quorvane::net::test::log_in_from(
        source, quorvane::net::SocketAddress(asio::ip::address_v4::loopback(), port),
        std::move(password), identity);
}

// A login that sends its first message and never its guess, held until `going` ends.
asio::awaitable<void> hold_from(asio::ip::address source, uint16_t port,
                                std::shared_ptr<std::atomic<bool>> going) {
    auto peer = co_await quorvane::net::test::connect_peer_from(
        source, quorvane::net::SocketAddress(asio::ip::address_v4::loopback(), port));
    if (!peer) {
        co_return;
    }
    auto control = co_await peer->connection.open_bi();
    if (!control) {
        co_return;
    }
    const auto once = quorvane::net::spake_start_viewer("guess");
    const auto permanent = quorvane::net::spake_start_viewer("guess");
    const quorvane::proto::ViewerMessage hello = quorvane::proto::ViewerMessage::Hello2{
        2,
        {once.message.begin(), once.message.end()},
        {permanent.message.begin(), permanent.message.end()}};
    auto sent = co_await quorvane::proto::write_viewer_message(control->send, hello);
    while (sent && going->load()) {
        (void)co_await quorvane::sleep_for(100ms);
    }
    peer->connection.close(0, "");
}

struct Host {
    quorvane::test::TempDir home;
    std::unique_ptr<quorvane::test::QuorvaneChild> child;
    uint16_t port = 0;
};

bool start_host(Host& host, const std::string& display) {
    std::filesystem::create_directories(host.home.path() / "runtime");
    std::filesystem::permissions(host.home.path() / "runtime", std::filesystem::perms::owner_all);
    const std::map<std::string, std::string> env{
        {"DISPLAY", display},
        {"HOME", (host.home.path() / "home").string()},
        {"XDG_CONFIG_HOME", (host.home.path() / "config").string()},
        {"XDG_CACHE_HOME", (host.home.path() / "cache").string()},
        {"XDG_STATE_HOME", (host.home.path() / "state").string()},
        {"XDG_RUNTIME_DIR", (host.home.path() / "runtime").string()},
        {"PULSE_SERVER", ""},
        {"QUORVANE_LOG", ""},
    };
    const std::vector<std::string> args{"host", "--port", "0", "--password", kPassword};
    const char* binary = std::getenv("QUORVANE_HOST_BINARY");
    host.child = binary != nullptr
                     ? std::make_unique<quorvane::test::QuorvaneChild>(binary, args, env)
                     : std::make_unique<quorvane::test::QuorvaneChild>(args, env);
    const std::string listening = "жду подключений на UDP 0.0.0.0:";
    if (!host.child->wait_for_err(listening, 30s)) {
        std::fprintf(stderr, "the host did not start:\n%s", host.child->err().c_str());
        return false;
    }
    const std::string err = host.child->err();
    const size_t at = err.find(listening) + listening.size();
    host.port = static_cast<uint16_t>(std::stoi(err.substr(at, err.find('\n', at) - at)));
    return true;
}

struct Run {
    double owner_seconds = -1;
    int owner_tries = 0;
    double idle_mb = 0;
    double peak_mb = 0;
};

// One run against a fresh host: the attackers as `mode` says, and the owner.
Run run_once(const std::string& display, const std::string& mode, uint32_t addresses,
             const quorvane::net::ViewerIdentity& device) {
    Run run;
    Host host;
    if (!start_host(host, display)) {
        return run;
    }
    quorvane::Runtime runtime(quorvane::RuntimeFlavor::MultiThread, 4);
    const bool flood = mode == "flood";
    const auto owner_source = flood ? loopback(2) : loopback(0x0100FA);
    if (flood) {
        // The owner's device logged in once, before the attack.
        (void)runtime.block_on(log_in_from(loopback(0x0100FB), host.port, kPassword, &device));
    }
    std::this_thread::sleep_for(1s);
    const double idle = quorvane::test::process_rss_bytes(host.child->pid());
    run.idle_mb = idle / 1e6;
    std::atomic<bool> going{true};
    double peak = idle;
    std::thread sampler([&] {
        while (going.load()) {
            peak = std::max(peak, quorvane::test::process_rss_bytes(host.child->pid()));
            std::this_thread::sleep_for(50ms);
        }
    });
    // Attackers: every 0.5 s each that has not been refused a wrong password yet starts a login.
    std::vector<std::shared_ptr<std::atomic<bool>>> guessed;
    for (uint32_t i = 0; i < (flood ? 1u : addresses); ++i) {
        guessed.push_back(std::make_shared<std::atomic<bool>>(false));
    }
    std::thread attackers([&] {
        auto next = Clock::now();
        while (going.load()) {
            for (uint32_t i = 0; i < guessed.size(); ++i) {
                if (!flood && guessed[i]->load()) {
                    continue;
                }
                const auto source = flood ? loopback(2) : loopback(0x010000 + 10 + i);
                quorvane::spawn(
                    runtime.executor(),
                    [](asio::ip::address from, uint16_t port,
                       std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
                        auto result = co_await log_in_from(from, port, "wrong", nullptr);
                        if (!result && result.error().is(quorvane::net::kPasswordRejected)) {
                            done->store(true);
                        }
                    }(source, host.port, guessed[i]))
                    .detach();
            }
            next += 500ms;
            std::this_thread::sleep_until(next);
        }
    });
    if (flood) {
        std::this_thread::sleep_for(20s);
    }
    // The owner: one login at a time, again 3 s after each refusal, for at most 5 minutes.
    const auto started = Clock::now();
    while (Clock::now() - started < 300s) {
        ++run.owner_tries;
        auto result = runtime.block_on(log_in_from(owner_source, host.port, kPassword, &device));
        if (result) {
            run.owner_seconds = std::chrono::duration<double>(Clock::now() - started).count();
            break;
        }
        std::this_thread::sleep_for(3s);
    }
    going = false;
    attackers.join();
    sampler.join();
    run.peak_mb = peak / 1e6;
    return run;
}

// The host's resident memory with 16 logins held that have not logged in, against the host
// once an earlier 16 came and went (so that what the first connections set up once, such as
// the allocator's per-thread pools, is not counted).
int measure_cost(const std::string& display) {
    Host host;
    if (!start_host(host, display)) {
        return 1;
    }
    quorvane::Runtime runtime(quorvane::RuntimeFlavor::MultiThread, 2);
    constexpr uint32_t kHeld = 16;
    const auto hold = [&](uint32_t first) {
        auto going = std::make_shared<std::atomic<bool>>(true);
        for (uint32_t i = 0; i < kHeld; ++i) {
            quorvane::spawn(runtime.executor(),
                            hold_from(loopback(0x010000 + first + i), host.port, going))
                .detach();
        }
        std::this_thread::sleep_for(3s);
        const double held = quorvane::test::process_rss_bytes(host.child->pid());
        going->store(false);
        std::this_thread::sleep_for(3s);
        return held;
    };
    std::this_thread::sleep_for(2s);
    const double idle = quorvane::test::process_rss_bytes(host.child->pid());
    const double first = hold(10);
    const double between = quorvane::test::process_rss_bytes(host.child->pid());
    const double second = hold(100);
    std::printf("host memory idle: %.1f MB\n", idle / 1e6);
    std::printf("host memory per login not logged in (first 16): %.1f KiB\n",
                (first - idle) / kHeld / 1024);
    std::printf("host memory per login not logged in (next 16): %.1f KiB\n",
                (second - between) / kHeld / 1024);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "crowd";
    const bool flood = mode == "flood";
    const uint32_t addresses = !flood && argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 64;
    const int runs = std::stoi(argc > (flood ? 2 : 3) ? argv[flood ? 2 : 3] : "5");

    quorvane::test::Xvfb xvfb(1280, 720);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    if (mode == "cost") {
        return measure_cost(xvfb.display());
    }
    auto key = quorvane::net::load_device_key();
    if (!key) {
        std::fprintf(stderr, "no device key: %s\n", key.error().full().c_str());
        return 1;
    }
    const quorvane::net::ViewerIdentity device{
        std::make_shared<const quorvane::net::DeviceKey>(std::move(*key)), "ноутбук"};
    double worst = 0;
    double worst_growth = 0;
    bool failed = false;
    for (int i = 0; i < runs; ++i) {
        const Run run = run_once(xvfb.display(), mode, addresses, device);
        std::printf(
            "run %d: owner in %.1f s after %d tries, host memory idle %.1f MB, peak %.1f MB\n",
            i + 1, run.owner_seconds, run.owner_tries, run.idle_mb, run.peak_mb);
        std::fflush(stdout);
        failed = failed || run.owner_seconds < 0;
        worst = std::max(worst, run.owner_seconds);
        worst_growth = std::max(worst_growth, run.peak_mb - run.idle_mb);
    }
    std::printf("owner in (worst of %d): %.1f s\n", runs, worst);
    std::printf("host memory growth (worst peak): %.1f MB\n", worst_growth);
    return failed ? 1 : 0;
}
