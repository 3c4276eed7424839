// A real host (the built program's `host` command on a private X display) guessed at by real
// viewers from many loopback addresses, while its owner logs in as a person does: how long the
// owner waits, and how much memory the host holds meanwhile.
//
// Usage: bench_login_crowd crowd [addresses] [runs]   (64 addresses, 5 runs by default)
//        bench_login_crowd flood [runs]
//        bench_login_crowd flood-command [runs]
// crowd: the addresses, launched at once, each start a login with a wrong password every 0.5 s
//        until their first wrong password; the owner from an address of its own with them.
// flood: one address starts a login with a wrong password every 0.5 s, on and on; the owner's
//        viewer, whose device logged in once before, from the same address once the address
//        waits its longest delay between attempts: 40 s into the attack, and a fifth of that
//        delay later at each next run, so that five runs meet every stage of its schedule.
// flood-command: the same flood at 127.0.0.1, the address the program's `connect` command
//        reaches the host from, and the owner is that command as a person runs it, with
//        folders of its own (its device identity kept from run to run) and a display of its
//        own for its window; it logged in once before the attack. It counts as in once it says
//        it is connected, and is ended then.
// In all the owner runs one login at a time and again 3 s after each refusal; its time counts
// from its first try. Each run has a host of its own; QUORVANE_HOST_BINARY names another build
// of the program to measure.
//        bench_login_crowd line [addresses] [runs] [period_ms]
//        bench_login_crowd line-known [addresses] [runs] [period_ms]
// line: addresses that only make handshakes knock once every period (7 s by default): in the
//        first 10 s each holds its connection, opening no stream, until the host closes it,
//        then each closes it at once, so that the places it got are given back; each staying away
//        exactly while it reckons a place is kept for it and coming back at once when that
//        lapses: they read the line from the order of their own refusals, reckoning that each
//        freed place is kept 6 s for the first address in line. After 25 s of that the owner
//        comes, as `quorvane connect` with folders of its own: a device never seen here
//        (line), or its device that logged in once before the attack (line-known).
//        A fifth argument plays other timings of the holders: `late` comes 1 s before the
//        place it reckons kept for it would lapse and holds it as before; `at-once` knocks
//        again at once after each refusal instead of waiting for its next period.
//        bench_login_crowd shared [addresses] [kind] [runs] [period_ms]
//                                                      (32, wrong, 5, 500 by default)
// shared: the owner's `quorvane connect`, with folders of its own, logs in once from
//        127.0.0.1; then another client at that same address starts a login every period (in
//        steps of 0.1 s), on and on, of `kind`: `none` shows no device identity, `random-key`
//        proves a key made up for each login, `wrong` proves a device of its own that never logged
//        in here, `forged` names the owner's device (its public key, which the owner's PC announces
//        on its network) with a signature that does not hold; all with a wrong password. Meanwhile
//        each of the other addresses starts a login with a wrong password every 3 s, on and on. 20
//        s into that, and 2 s later at each next run, the owner's command comes as a person runs
//        it, again 3 s after each refusal. The host's CPU is measured from the start of the attack
//        to the owner's first try. bench_login_crowd cost
// cost: what the host holds for one connection that has not logged in: 16 logins from 16
//       addresses that send their first message and never their guess, each holding a place.
//        bench_login_crowd addresses [count]   (60,000 by default)
// addresses: handshakes from that many distinct loopback addresses, one each, 64 under way
//       at once, each held until the host closes it or 300 ms passed: the host's memory above
//       idle at its peak, and once the addresses are done.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/random.h"
#include "common/runtime/runtime.h"
#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "desktop/config.h"
#include "desktop/host/login.h"
#include "desktop/host/login_gate.h"
#include "net/auth.h"
#include "net/connect.h"
#include "net/device_key.h"
#include "net/session_errors.h"
#include "proto/frames.h"
#include "support/desktop/program_environment.h"
#include "support/desktop/run_binary.h"
#include "support/net/forged_login.h"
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

// The program measured: the build's, or the copy QUORVANE_HOST_BINARY names (host and owner
// alike).
std::unique_ptr<quorvane::test::QuorvaneChild> start_program(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    const char* binary = std::getenv("QUORVANE_HOST_BINARY");
    return binary != nullptr ? std::make_unique<quorvane::test::QuorvaneChild>(binary, args, env)
                             : std::make_unique<quorvane::test::QuorvaneChild>(args, env);
}

bool start_host(Host& host, const std::string& display) {
    const auto env = quorvane::test::private_program_environment(host.home.path(), display);
    host.child = start_program({"host", "--port", "0", "--password", kPassword}, env);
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

// The owner's PC in flood-command: folders of its own, kept from run to run as a person's
// are, so its device identity stays the same, and a display for the viewer's window apart
// from the host's screen.
struct OwnerPc {
    quorvane::test::TempDir home;
    quorvane::test::Xvfb screen{1280, 720};
};

std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text.substr(text.rfind('\n') + 1);
}

// One run of `quorvane connect` to the host on this machine: true once it says it is
// connected (it is ended then, as a person closing the window would end it); otherwise the
// last line it wrote goes to `why`, once it ended (or was still going after a minute).
bool connect_command(const OwnerPc& pc, uint16_t port, std::string& why) {
    const auto command = start_program(
        {"connect", "127.0.0.1:" + std::to_string(port), "--password", kPassword},
        quorvane::test::private_program_environment(pc.home.path(), pc.screen.display()));
    if (command->wait_for_err("подключено к ", 60s)) {
        return true;
    }
    (void)command->wait_exit(5s);
    why = last_line(command->err());
    return false;
}

struct Run {
    double owner_seconds = -1;
    int owner_tries = 0;
    // The host's memory once started, and once idle before the attack (after the owner's
    // first login, if it made one).
    double fresh_mb = 0;
    double idle_mb = 0;
    double peak_mb = 0;
    // Why the owner's tries failed, and how often.
    std::map<std::string, int> refusals;
    // The attackers' logins: started, and told their password was wrong.
    int attacks = 0;
    int wrong_passwords = 0;
    // Logins the host let in from an address other than the owner's (none expected).
    int strangers_in = -1;
    // How long the attack had gone on when the owner first tried.
    Clock::duration owner_after{};
    // Knocks of the line's holders that were turned away.
    int refused = -1;
    // The host's CPU over the attack before the owner's first try, in percent of one core.
    double host_cpu_percent = -1;
};

// The owner: one login at a time, again 3 s after each refusal, until it is in or `limit` has
// passed; the time it took and why its tries failed go into `run`.
template <class LogIn>
void owner_logs_in_within(Run& run, Clock::duration limit, LogIn log_in) {
    const auto started = Clock::now();
    while (Clock::now() - started < limit) {
        ++run.owner_tries;
        std::string why;
        if (log_in(why)) {
            run.owner_seconds = std::chrono::duration<double>(Clock::now() - started).count();
            return;
        }
        ++run.refusals[why];
        std::this_thread::sleep_for(3s);
    }
}

// Why the owner's tries in `run` were refused, and how often.
void print_refusals(const Run& run) {
    for (const auto& [why, count] : run.refusals) {
        std::printf("  refused %d× : %s\n", count, why.c_str());
    }
    std::fflush(stdout);
}

// A fresh host for one run, with its memory once started noted in `run`.
bool start_measured_host(Host& host, const std::string& display, Run& run) {
    if (!start_host(host, display)) {
        return false;
    }
    std::this_thread::sleep_for(1s);
    run.fresh_mb = quorvane::test::process_rss_bytes(host.child->pid()) / 1e6;
    return true;
}

// Run `index` against a fresh host: the attackers as `mode` says, and the owner; `pc` is the
// owner's PC when the owner is the `connect` command.
Run run_once(const std::string& display, const std::string& mode, uint32_t addresses,
             const quorvane::net::ViewerIdentity& device, const OwnerPc* pc, int index) {
    Run run;
    Host host;
    if (!start_measured_host(host, display, run)) {
        return run;
    }
    quorvane::Runtime runtime(quorvane::RuntimeFlavor::MultiThread, 4);
    const bool flood = mode != "crowd";
    // The command reaches a host on this machine from 127.0.0.1.
    const auto flood_source = pc != nullptr ? loopback(1) : loopback(2);
    const auto owner_source = flood ? flood_source : loopback(0x0100FA);
    // One login of the owner, as it makes them; the reason it failed goes to `why`.
    const auto owner_logs_in = [&](std::string& why) {
        if (pc != nullptr) {
            return connect_command(*pc, host.port, why);
        }
        auto result = runtime.block_on(log_in_from(owner_source, host.port, kPassword, &device));
        if (!result) {
            why = result.error().full();
        }
        return static_cast<bool>(result);
    };
    if (flood) {
        // The owner's device logged in once, before the attack.
        std::string why;
        if (pc != nullptr) {
            if (!owner_logs_in(why)) {
                std::fprintf(stderr, "the owner's first login failed: %s\n", why.c_str());
                return run;
            }
            // Its session is over before the host's memory counts as idle.
            if (!host.child->wait_for_err("отключился", 30s)) {
                std::fprintf(stderr, "the owner's first session did not end\n");
                return run;
            }
        } else {
            (void)runtime.block_on(log_in_from(loopback(0x0100FB), host.port, kPassword, &device));
        }
    }
    std::this_thread::sleep_for(1s);
    const double idle = quorvane::test::process_rss_bytes(host.child->pid());
    run.idle_mb = idle / 1e6;
    std::atomic<bool> going{true};
    quorvane::test::PeakRss peak(host.child->pid(), idle);
    // Attackers: every 0.5 s each that has not been refused a wrong password yet starts a login.
    std::vector<std::shared_ptr<std::atomic<bool>>> guessed;
    const auto wrong_passwords = std::make_shared<std::atomic<int>>(0);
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
                const auto source = flood ? flood_source : loopback(0x010000 + 10 + i);
                ++run.attacks;
                quorvane::spawn(
                    runtime.executor(),
                    [](asio::ip::address from, uint16_t port,
                       std::shared_ptr<std::atomic<bool>> done,
                       std::shared_ptr<std::atomic<int>> wrong) -> asio::awaitable<void> {
                        auto result = co_await log_in_from(from, port, "wrong", nullptr);
                        if (!result && result.error().is(quorvane::net::kPasswordRejected)) {
                            done->store(true);
                            ++*wrong;
                        }
                    }(source, host.port, guessed[i], wrong_passwords))
                    .detach();
            }
            next += 500ms;
            std::this_thread::sleep_until(next);
        }
    });
    if (flood) {
        run.owner_after = 40s + (index % 5) * quorvane::host::kLongestAttemptDelay / 5;
        std::this_thread::sleep_for(run.owner_after);
    }
    owner_logs_in_within(run, 300s, owner_logs_in);
    going = false;
    attackers.join();
    run.peak_mb = peak.stop() / 1e6;
    run.wrong_passwords = wrong_passwords->load();
    if (pc != nullptr) {
        // The host names each login it let in by the viewer's address and port: all of them
        // the owner's, from the flood's address.
        const std::string err = host.child->err();
        const std::string own = flood_source.to_string() + ":";
        run.strangers_in = 0;
        for (size_t at = err.find(": вход по "); at != std::string::npos;
             at = err.find(": вход по ", at + 1)) {
            const size_t line = err.rfind('\n', at) + 1;
            if (err.find(own, line) >= at) {
                ++run.strangers_in;
            }
        }
    }
    return run;
}

// The same-address client's kind of login in the shared scenario.
enum class SharedKind {
    // No device identity.
    None,
    // A device identity made up for each login, never seen here.
    RandomKey,
    // A device of its own that never logged in here.
    Wrong,
    // The owner's device, named without its signature.
    Forged,
};

// The public key of the device whose folders are under `home`: what its PC announces.
std::optional<quorvane::net::Ed25519PublicKey> device_public_key(
    const std::filesystem::path& home) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        if (entry.path().filename() != quorvane::config::kConfigFileName) {
            continue;
        }
        std::ifstream file(entry.path());
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        if (auto key = quorvane::net::DeviceKey::from_pkcs8(
                quorvane::config::parse_config_text(text).settings.key)) {
            return key->public_key();
        }
    }
    return std::nullopt;
}

quorvane::net::ViewerIdentity made_up_identity() {
    std::array<uint8_t, 32> seed{};
    quorvane::random_bytes(seed);
    return {
        std::make_shared<const quorvane::net::DeviceKey>(quorvane::net::DeviceKey::from_seed(seed)),
        "гость"};
}

// A run of the shared scenario against a fresh host: the owner's `quorvane connect` logged in
// once from 127.0.0.1, then a client at that address logging in every `period` as `kind` says
// and `addresses` others every 3 s, and the owner's command until in.
Run run_shared(const std::string& display, uint32_t addresses, SharedKind kind,
               std::chrono::milliseconds period, const OwnerPc& pc, int index) {
    Run run;
    Host host;
    if (!start_measured_host(host, display, run)) {
        return run;
    }
    std::string why;
    if (!connect_command(pc, host.port, why) || !host.child->wait_for_err("отключился", 30s)) {
        std::fprintf(stderr, "the owner's first login failed: %s\n", why.c_str());
        return run;
    }
    std::this_thread::sleep_for(1s);
    const double idle = quorvane::test::process_rss_bytes(host.child->pid());
    run.idle_mb = idle / 1e6;
    quorvane::Runtime runtime(quorvane::RuntimeFlavor::MultiThread, 4);
    std::atomic<bool> going{true};
    quorvane::test::PeakRss peak(host.child->pid(), idle);
    const auto wrong_passwords = std::make_shared<std::atomic<int>>(0);
    const auto own_device =
        std::make_shared<const quorvane::net::ViewerIdentity>(made_up_identity());
    const auto owner_key = device_public_key(pc.home.path());
    if (!owner_key) {
        std::fprintf(stderr, "the owner's device key is not in its folders\n");
        return run;
    }
    const quorvane::net::SocketAddress server(asio::ip::address_v4::loopback(), host.port);
    const auto forge = [&] {
        ++run.attacks;
        quorvane::spawn(runtime.executor(),
                        [](quorvane::net::SocketAddress to, quorvane::net::test::ProofBytes proof,
                           std::shared_ptr<std::atomic<int>> wrong) -> asio::awaitable<void> {
                            auto answer = co_await quorvane::net::test::log_in_with_proof_from(
                                loopback(1), to, "wrong", std::move(proof),
                                quorvane::net::kViewerLoginDeadline);
                            const auto* failed =
                                answer ? answer->get<quorvane::proto::HostMessage::AuthFailed>()
                                       : nullptr;
                            if (failed != nullptr &&
                                failed->reason == quorvane::net::password_rejected_text()) {
                                ++*wrong;
                            }
                        }(server, quorvane::net::test::proof_naming(*owner_key), wrong_passwords))
            .detach();
    };
    const auto guess = [&](asio::ip::address from,
                           std::shared_ptr<const quorvane::net::ViewerIdentity> identity) {
        ++run.attacks;
        quorvane::spawn(runtime.executor(),
                        [](asio::ip::address source, uint16_t port,
                           std::shared_ptr<const quorvane::net::ViewerIdentity> shown,
                           std::shared_ptr<std::atomic<int>> wrong) -> asio::awaitable<void> {
                            auto result = co_await log_in_from(source, port, "wrong", shown.get());
                            if (!result && result.error().is(quorvane::net::kPasswordRejected)) {
                                ++*wrong;
                            }
                        }(from, host.port, std::move(identity), wrong_passwords))
            .detach();
    };
    // Every 100 ms: the owner's address's client once a period, each other address every
    // 30th, spread over the 3 s.
    const uint64_t same_every = std::max<uint64_t>(1, static_cast<uint64_t>(period / 100ms));
    const double cpu_before = quorvane::test::process_cpu_seconds(host.child->pid());
    const auto attack_start = Clock::now();
    std::thread attackers([&] {
        auto next = Clock::now();
        for (uint64_t tick = 0; going.load(); ++tick) {
            if (tick % same_every == 0 && kind == SharedKind::Forged) {
                forge();
            } else if (tick % same_every == 0) {
                guess(loopback(1), kind == SharedKind::None ? nullptr
                                   : kind == SharedKind::RandomKey
                                       ? std::make_shared<const quorvane::net::ViewerIdentity>(
                                             made_up_identity())
                                       : own_device);
            }
            for (uint32_t i = 0; i < addresses; ++i) {
                if (i % 30 == tick % 30) {
                    guess(loopback(0x010000 + 10 + i), nullptr);
                }
            }
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
    });
    run.owner_after = 20s + (index % 5) * 2s;
    std::this_thread::sleep_for(run.owner_after);
    run.host_cpu_percent = 100 *
                           (quorvane::test::process_cpu_seconds(host.child->pid()) - cpu_before) /
                           std::chrono::duration<double>(Clock::now() - attack_start).count();
    owner_logs_in_within(
        run, 150s, [&](std::string& refusal) { return connect_command(pc, host.port, refusal); });
    going = false;
    attackers.join();
    run.peak_mb = peak.stop() / 1e6;
    run.wrong_passwords = wrong_passwords->load();
    // The host names each login it let in: the owner's first and the one measured, no other.
    const std::string err = host.child->err();
    int logins = 0;
    for (size_t at = err.find(": вход по "); at != std::string::npos;
         at = err.find(": вход по ", at + 1)) {
        ++logins;
    }
    run.strangers_in = logins - (run.owner_seconds >= 0 ? 2 : 1);
    return run;
}

// The shared scenario's runs, each printed as it ends; false when the owner was not in.
bool measure_shared(const std::string& display, int argc, char** argv) {
    const uint32_t addresses = argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 32;
    const std::string kind_name = argc > 3 ? argv[3] : "wrong";
    const int runs = argc > 4 ? std::stoi(argv[4]) : 5;
    const auto period = std::chrono::milliseconds(argc > 5 ? std::stoi(argv[5]) : 500);
    const SharedKind kind = kind_name == "none"         ? SharedKind::None
                            : kind_name == "random-key" ? SharedKind::RandomKey
                            : kind_name == "forged"     ? SharedKind::Forged
                                                        : SharedKind::Wrong;
    const OwnerPc pc;
    if (!pc.screen.ok()) {
        std::fprintf(stderr, "the owner's Xvfb did not start\n");
        return false;
    }
    double worst = 0;
    double worst_growth = 0;
    double cpu_sum = 0;
    double worst_cpu = 0;
    bool failed = false;
    for (int i = 0; i < runs; ++i) {
        const Run run = run_shared(display, addresses, kind, period, pc, i);
        std::printf(
            "run %d: %u addresses every 3 s, the owner's address every %.1f s (%s): owner in "
            "%.1f s after %d tries, its first %.1f s into the attack; host memory idle %.1f MB, "
            "peak %.1f MB; host CPU before the owner %.1f %% of a core\n",
            i + 1, addresses, std::chrono::duration<double>(period).count(), kind_name.c_str(),
            run.owner_seconds, run.owner_tries,
            std::chrono::duration<double>(run.owner_after).count(), run.idle_mb, run.peak_mb,
            run.host_cpu_percent);
        std::printf("  logins started %d, told their password was wrong %d, others let in %d\n",
                    run.attacks, run.wrong_passwords, run.strangers_in);
        print_refusals(run);
        failed = failed || run.owner_seconds < 0 || run.strangers_in != 0;
        worst = std::max(worst, run.owner_seconds);
        worst_growth = std::max(worst_growth, run.peak_mb - run.idle_mb);
        cpu_sum += run.host_cpu_percent;
        worst_cpu = std::max(worst_cpu, run.host_cpu_percent);
    }
    std::printf("owner in (worst of %d): %.1f s\n", runs, worst);
    std::printf("host memory growth (worst peak): %.1f MB\n", worst_growth);
    std::printf("host CPU under the attack (mean of %d): %.1f %% of a core, worst %.1f %%\n", runs,
                cpu_sum / std::max(runs, 1), worst_cpu);
    return !failed;
}

// What an attacker that times its knocks against the line reckons from the order of its own
// refusals: each place freed is kept for the first of its addresses in line for 6 s, then for
// the next; an address refused more than 10 s ago is out of line.
class LineReading {
  public:
    void refused(uint32_t who, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        std::erase_if(line_, [&](const auto& waiting) { return waiting.first == who; });
        line_.emplace_back(who, now);
        settle_locked(now);
    }
    void took_place() {
        std::lock_guard lock(mutex_);
        ++held_;
    }
    void freed_place(Clock::time_point now) {
        std::lock_guard lock(mutex_);
        held_ = held_ > 0 ? held_ - 1 : 0;
        settle_locked(now);
    }
    // Until when a place is kept for `who`, if one is now.
    std::optional<Clock::time_point> kept_for(uint32_t who, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        settle_locked(now);
        for (const auto& [whose, until] : kept_) {
            if (whose == who) {
                return until;
            }
        }
        return std::nullopt;
    }

  private:
    void settle_locked(Clock::time_point now) {
        std::erase_if(kept_, [&](const auto& kept) { return kept.second <= now; });
        std::erase_if(line_, [&](const auto& waiting) { return now - waiting.second >= 10s; });
        while (held_ + kept_.size() < quorvane::host::kMaxUnauthenticated && !line_.empty()) {
            kept_.emplace_back(line_.front().first, now + quorvane::host::kPlaceKeptFor);
            line_.pop_front();
        }
    }
    std::mutex mutex_;
    std::deque<std::pair<uint32_t, Clock::time_point>> line_;
    std::vector<std::pair<uint32_t, Clock::time_point>> kept_;
    size_t held_ = 0;
};

struct LineCounts {
    std::atomic<int> knocks{0};
    std::atomic<int> refused{0};
};

// When a holder of the line knocks besides its period.
enum class LineTiming {
    // Once the place it reckons kept for it has lapsed.
    Skip,
    // 1 s before the place it reckons kept for it lapses.
    Late,
    // At once after each refusal.
    AtOnce,
};

// One address holding the line: a handshake every `period` from `phase` on, its connection
// held without a stream until the host closes it before `holding_until`, closed at once after;
// it stays away while it reckons a place is kept for it, and knocks as `timing` says.
asio::awaitable<void> hold_the_line(uint32_t who, uint16_t port, Clock::duration phase,
                                    Clock::duration period, LineTiming timing,
                                    Clock::time_point holding_until,
                                    std::shared_ptr<LineReading> reading,
                                    std::shared_ptr<LineCounts> counts,
                                    std::shared_ptr<std::atomic<bool>> going) {
    auto next = Clock::now() + phase;
    bool stayed_away = false;
    while (going->load()) {
        const auto now = Clock::now();
        if (const auto kept = reading->kept_for(who, now)) {
            const auto until = timing == LineTiming::Late ? *kept - 1s : *kept;
            if (now < until) {
                stayed_away = true;
                (void)co_await quorvane::sleep_for(std::min<Clock::duration>(until - now, 100ms));
                continue;
            }
        }
        if (!stayed_away && now < next) {
            (void)co_await quorvane::sleep_for(std::min<Clock::duration>(next - now, 100ms));
            continue;
        }
        stayed_away = false;
        next = now + period;
        ++counts->knocks;
        auto peer = co_await quorvane::net::test::connect_peer_from(
            loopback(0x010000 + 10 + who),
            quorvane::net::SocketAddress(asio::ip::address_v4::loopback(), port));
        if (!peer) {
            continue;
        }
        // A refusal comes at once; a place is held until the host lets it go.
        (void)co_await quorvane::select(peer->connection.closed(), quorvane::sleep_for(300ms));
        const auto reason = peer->connection.peer_close_reason();
        if (reason && reason->find(quorvane::host::kTooManyLoginsText) != std::string::npos) {
            ++counts->refused;
            reading->refused(who, Clock::now());
            if (timing == LineTiming::AtOnce) {
                next = Clock::now();
            }
            continue;
        }
        reading->took_place();
        while (going->load() && !peer->connection.is_closed() && Clock::now() < holding_until) {
            (void)co_await quorvane::select(peer->connection.closed(), quorvane::sleep_for(100ms));
        }
        peer->connection.close(0, "");
        reading->freed_place(Clock::now());
    }
}

// A run of the line scenario against a fresh host: addresses holding the line for 25 s, then
// the owner's `quorvane connect` until in. `pc` has logged in before when the device is known.
Run run_line(const std::string& display, uint32_t addresses, Clock::duration period,
             LineTiming timing, const OwnerPc& pc, bool known) {
    Run run;
    Host host;
    if (!start_measured_host(host, display, run)) {
        return run;
    }
    if (known) {
        std::string why;
        if (!connect_command(pc, host.port, why) || !host.child->wait_for_err("отключился", 30s)) {
            std::fprintf(stderr, "the owner's first login failed: %s\n", why.c_str());
            return run;
        }
    }
    std::this_thread::sleep_for(1s);
    const double idle = quorvane::test::process_rss_bytes(host.child->pid());
    run.idle_mb = idle / 1e6;
    quorvane::Runtime runtime(quorvane::RuntimeFlavor::MultiThread, 4);
    auto going = std::make_shared<std::atomic<bool>>(true);
    quorvane::test::PeakRss peak(host.child->pid(), idle);
    auto reading = std::make_shared<LineReading>();
    auto counts = std::make_shared<LineCounts>();
    for (uint32_t i = 0; i < addresses; ++i) {
        quorvane::spawn(runtime.executor(),
                        hold_the_line(i, host.port, period * i / addresses, period, timing,
                                      Clock::now() + 10s, reading, counts, going))
            .detach();
    }
    run.owner_after = 25s;
    std::this_thread::sleep_for(run.owner_after);
    owner_logs_in_within(run, 300s,
                         [&](std::string& why) { return connect_command(pc, host.port, why); });
    going->store(false);
    run.peak_mb = peak.stop() / 1e6;
    std::this_thread::sleep_for(1s);
    run.attacks = counts->knocks.load();
    run.wrong_passwords = 0;
    run.refused = counts->refused.load();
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

struct AddressCounts {
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> connected{0};
    std::atomic<uint32_t> refused{0};
};

// Takes the next of `count` addresses until none is left: a handshake from it, held until the
// host closes it or 300 ms passed.
asio::awaitable<void> knock_from_addresses(uint16_t port, uint32_t count,
                                           std::shared_ptr<AddressCounts> counts) {
    for (uint32_t i = counts->next.fetch_add(1); i < count; i = counts->next.fetch_add(1)) {
        auto peer = co_await quorvane::net::test::connect_peer_from(
            loopback(0x010000 + 10 + i),
            quorvane::net::SocketAddress(asio::ip::address_v4::loopback(), port));
        if (!peer) {
            continue;
        }
        ++counts->connected;
        (void)co_await quorvane::select(peer->connection.closed(), quorvane::sleep_for(300ms));
        const auto reason = peer->connection.peer_close_reason();
        if (reason && reason->find(quorvane::host::kTooManyLoginsText) != std::string::npos) {
            ++counts->refused;
        }
        peer->connection.close(0, "");
    }
}

// The host's memory while `count` distinct addresses make a handshake each: at its peak, and
// once they are done (after the host's connections have ended), above idle.
int measure_addresses(const std::string& display, uint32_t count) {
    Host host;
    if (!start_host(host, display)) {
        return 1;
    }
    std::this_thread::sleep_for(2s);
    const double idle = quorvane::test::process_rss_bytes(host.child->pid());
    quorvane::Runtime runtime(quorvane::RuntimeFlavor::MultiThread, 4);
    quorvane::test::PeakRss peak(host.child->pid(), idle);
    auto counts = std::make_shared<AddressCounts>();
    const auto started = Clock::now();
    std::vector<quorvane::TaskHandle<void>> workers;
    constexpr int kUnderWay = 64;
    for (int w = 0; w < kUnderWay; ++w) {
        workers.push_back(
            quorvane::spawn(runtime.executor(), knock_from_addresses(host.port, count, counts)));
    }
    for (auto& worker : workers) {
        (void)runtime.block_on(worker.join());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::this_thread::sleep_for(15s);
    const double peak_bytes = peak.stop();
    const double after = quorvane::test::process_rss_bytes(host.child->pid());
    std::printf("%u addresses in %.1f s: %u handshakes completed, %u turned away at once\n", count,
                seconds, counts->connected.load(), counts->refused.load());
    std::printf(
        "host memory idle %.1f MB, peak %.1f MB (%.1f above idle), 15 s after %.1f MB "
        "(%.1f above idle)\n",
        idle / 1e6, peak_bytes / 1e6, (peak_bytes - idle) / 1e6, after / 1e6, (after - idle) / 1e6);
    return 0;
}

// The line scenario's runs, each printed as it ends; false when the owner was not in.
bool measure_line(const std::string& display, bool known, int argc, char** argv) {
    const uint32_t addresses = argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 300;
    const int runs = argc > 3 ? std::stoi(argv[3]) : 5;
    const auto period = std::chrono::milliseconds(argc > 4 ? std::stoi(argv[4]) : 7000);
    const std::string timing_name = argc > 5 ? argv[5] : "skip";
    const LineTiming timing = timing_name == "late"      ? LineTiming::Late
                              : timing_name == "at-once" ? LineTiming::AtOnce
                                                         : LineTiming::Skip;
    // The owner's PC: one for all runs when its device is known, else a new one each run.
    std::unique_ptr<OwnerPc> pc = std::make_unique<OwnerPc>();
    double worst = 0;
    double worst_growth = 0;
    bool failed = false;
    for (int i = 0; i < runs; ++i) {
        if (!known && i > 0) {
            pc = std::make_unique<OwnerPc>();
        }
        if (!pc->screen.ok()) {
            std::fprintf(stderr, "the owner's Xvfb did not start\n");
            return false;
        }
        const Run run = run_line(display, addresses, period, timing, *pc, known);
        std::printf(
            "run %d: %u addresses knocking every %.1f s (%s), %s device: owner in %.1f s "
            "after %d tries; host memory idle %.1f MB, peak %.1f MB\n",
            i + 1, addresses, std::chrono::duration<double>(period).count(), timing_name.c_str(),
            known ? "known" : "new", run.owner_seconds, run.owner_tries, run.idle_mb, run.peak_mb);
        std::printf("  knocks %d, turned away %d\n", run.attacks, run.refused);
        print_refusals(run);
        failed = failed || run.owner_seconds < 0;
        worst = std::max(worst, run.owner_seconds);
        worst_growth = std::max(worst_growth, run.peak_mb - run.idle_mb);
    }
    std::printf("owner in (worst of %d): %.1f s\n", runs, worst);
    std::printf("host memory growth (worst peak): %.1f MB\n", worst_growth);
    return !failed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "crowd";
    const bool crowd = mode == "crowd";
    const uint32_t addresses = crowd && argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 64;
    const int runs = std::stoi(argc > (crowd ? 3 : 2) ? argv[crowd ? 3 : 2] : "5");
    if (mode != "crowd" && mode != "flood" && mode != "flood-command" && mode != "cost" &&
        mode != "line" && mode != "line-known" && mode != "addresses" && mode != "shared") {
        std::fprintf(stderr, "unknown mode: %s\n", mode.c_str());
        return 2;
    }

    quorvane::test::Xvfb xvfb(1280, 720);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    if (mode == "cost") {
        return measure_cost(xvfb.display());
    }
    if (mode == "addresses") {
        return measure_addresses(xvfb.display(),
                                 argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 60000);
    }
    if (mode == "shared") {
        return measure_shared(xvfb.display(), argc, argv) ? 0 : 1;
    }
    if (mode == "line" || mode == "line-known") {
        return measure_line(xvfb.display(), mode == "line-known", argc, argv) ? 0 : 1;
    }
    std::unique_ptr<OwnerPc> pc;
    if (mode == "flood-command") {
        pc = std::make_unique<OwnerPc>();
        if (!pc->screen.ok()) {
            std::fprintf(stderr, "the owner's Xvfb did not start\n");
            return 1;
        }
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
    double worst_above_fresh = 0;
    bool failed = false;
    for (int i = 0; i < runs; ++i) {
        const Run run = run_once(xvfb.display(), mode, addresses, device, pc.get(), i);
        std::printf(
            "run %d: owner in %.1f s after %d tries, host memory started %.1f MB, idle "
            "%.1f MB, peak %.1f MB\n",
            i + 1, run.owner_seconds, run.owner_tries, run.fresh_mb, run.idle_mb, run.peak_mb);
        std::printf(
            "  owner's first try %.1f s into the attack; attackers: %d logins started, "
            "%d told their password was wrong\n",
            std::chrono::duration<double>(run.owner_after).count(), run.attacks,
            run.wrong_passwords);
        if (run.strangers_in >= 0) {
            std::printf("  logins let in from another address than the owner's: %d\n",
                        run.strangers_in);
            failed = failed || run.strangers_in != 0;
        }
        print_refusals(run);
        failed = failed || run.owner_seconds < 0;
        worst = std::max(worst, run.owner_seconds);
        worst_growth = std::max(worst_growth, run.peak_mb - run.idle_mb);
        worst_above_fresh = std::max(worst_above_fresh, run.peak_mb - run.fresh_mb);
    }
    std::printf("owner in (worst of %d): %.1f s\n", runs, worst);
    std::printf("host memory growth (worst peak): %.1f MB\n", worst_growth);
    std::printf("host memory above the started host (worst peak): %.1f MB\n", worst_above_fresh);
    return failed ? 1 : 0;
}
