// `quorvane host` registered at a fake ID server that announces viewers without end, as anyone
// who knows the host's ID can make a server do with `Connect`: the host's memory and its log
// file while the server pushes `Incoming` at a steady rate, then while it pushes as fast as the
// stream lets it.
//
// Usage: bench_registered_host [seconds at the steady rate] [pushes a second] [seconds flat out]
//        (60, 5000 and 20 by default)
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "support/desktop/run_binary.h"
#include "support/net/fake_id_server.h"
#include "support/net/test_ca.h"
#include "support/temp_dir.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The resident memory of `pid` in bytes (0 when it cannot be read).
uint64_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives this figure in kB after a six-character label; strtoull skips the
        // blanks and stops at the unit, so 20480 kB becomes 20,971,520 bytes.
        if (line.starts_with("VmRSS:")) {
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
        }
    }
    return 0;
}

// Adds up file lengths, not disk blocks, through all subfolders. A folder that does not exist yet
// gives an empty walk and so 0.
uint64_t folder_bytes(const fs::path& folder) {
    uint64_t total = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file(error)) {
            total += entry.file_size(error);
        }
    }
    return total;
}

double mib(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The session number also fills the last field, cut to its low 32 bits: 4,294,967,297 would give 1
// there.
proto::RvServerMessage incoming(uint64_t session) {
    // A viewer address where nothing listens, as a stranger's own would be to the host.
    return proto::RvServerMessage::Incoming{
        session, net::SocketAddress(asio::ip::make_address("127.0.0.254"), 9),
        static_cast<uint32_t>(session)};
}

}  // namespace

int main(int argc, char** argv) {
    // Two seconds at least, because the sample at half time is taken at index size / 2 - 1, which
    // would wrap below zero for a single sample. Text that is no number reads as 0 and is raised
    // to 2.
    const int steady_seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
    const int rate = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5000;
    const int flat_out_seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;

    test::TempDir home;
    auto ca = net::test::make_test_ca("Quorvane bench ID servers");
    if (!ca) {
        std::fprintf(stderr, "%s\n", ca.error().full().c_str());
        return 1;
    }
    const fs::path anchors = home.path() / "id-servers.pem";
    // The temporary stream closes at the end of this statement, so the certificate is on disk
    // before the host starts and is pointed to it by the environment.
    std::ofstream(anchors) << ca->pem;
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    auto server = net::test::FakeIdServer::start(runtime.executor(), *ca);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().full().c_str());
        return 1;
    }
    const fs::path state = home.path() / "state";
    // The home and XDG folders all lie in the temporary folder, so the run keeps apart from the
    // user's own files and the state folder starts without earlier logs.
    const std::map<std::string, std::string> env = {
        {"HOME", (home.path() / "home").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"XDG_CACHE_HOME", (home.path() / "cache").string()},
        {"XDG_STATE_HOME", state.string()},
        {"QUORVANE_LOG", ""},
        {"QUORVANE_TEST_RV_ANCHORS", anchors.string()},
        {"QUORVANE_TEST_ID_SERVERS", ""},
    };
    test::QuorvaneChild host({"host", "--port", "0", "--password", "secret", "--server",
                              fmt::format("{}", (*server)->udp_address())},
                             env);
    // Pushing starts only after this line appears on the host's standard error. The text has to
    // match the host's message, or the bench gives up after 60 seconds.
    if (!host.wait_for_err("сервер ID: этот компьютер — ", std::chrono::seconds(60))) {
        std::fprintf(stderr, "the host did not register:\n%s\n", host.err().c_str());
        return 1;
    }
    const uint64_t id = 123456789;
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // Both baselines are read after the two-second pause, so what the host took to start and
    // register is not counted as growth.
    const uint64_t rss_start = resident_bytes(host.pid());
    const uint64_t log_start = folder_bytes(state);
    std::vector<uint64_t> rss_each_second;
    // Runs on through both phases, so no session number repeats and the value is also the count of
    // pushes so far.
    uint64_t session = 0;
    const auto started = Clock::now();
    auto next = started;
    for (int second = 0; second < steady_seconds; ++second) {
        // A hundred bunches a second.
        for (int bunch = 0; bunch < 100; ++bunch) {
            // At 5000 a second each bunch is 50 pushes. The division rounds down, so multiples of
            // 100 are met exactly.
            for (int i = 0; i < rate / 100; ++i) {
                (void)(*server)->push(id, incoming(++session));
            }
            // The deadline advances from the start time and not from now, so a late bunch shortens
            // the following sleeps and the rate does not drift.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        rss_each_second.push_back(resident_bytes(host.pid()));
    }
    const uint64_t log_steady = folder_bytes(state);
    // Counts the Accept messages the server has received since it started, so a single phase needs
    // the difference of two calls.
    const auto accepted = [&] {
        return (*server)->received(net::test::client_kind<proto::RvClientMessage::Accept>()).size();
    };
    const size_t accepted_steady = accepted();
    // With 60 samples this is index 29, taken after 30 seconds; growth from there to the last
    // sample leaves out the warm-up of the first half.
    const uint64_t rss_half = rss_each_second[rss_each_second.size() / 2 - 1];
    const uint64_t rss_end = rss_each_second.back();
    std::printf("steady_rate: %d Incoming/s for %d s (%zu of %lu accepted)\n", rate, steady_seconds,
                accepted_steady, static_cast<unsigned long>(session));
    std::printf("rss_start: %.1f MiB\n", mib(rss_start));
    std::printf("rss_at_half: %.1f MiB\n", mib(rss_half));
    std::printf("rss_at_end: %.1f MiB\n", mib(rss_end));
    // The sizes are unsigned, so memory that shrank is shown as 0 instead of wrapping to a huge
    // number.
    std::printf("rss_growth_second_half: %.2f MiB (goal under 1 MiB)\n",
                mib(rss_end > rss_half ? rss_end - rss_half : 0));
    // Scaled to a minute whatever the length of the phase: 500 bytes in 20 seconds print as
    // 1500.0.
    std::printf("log_growth_steady: %lu bytes (%.1f bytes a minute)\n",
                static_cast<unsigned long>(log_steady - log_start),
                static_cast<double>(log_steady - log_start) * 60.0 / steady_seconds);

    // Flat out: the server writes as fast as the host's stream window lets it.
    const uint64_t rss_before_flood = resident_bytes(host.pid());
    uint64_t rss_peak = rss_before_flood;
    const auto flood_end = Clock::now() + std::chrono::seconds(flat_out_seconds);
    const uint64_t flood_start_session = session;
    // The time is checked only between bunches of 20,000, so the last bunch may run past the end.
    while (Clock::now() < flood_end) {
        for (int i = 0; i < 20000; ++i) {
            (void)(*server)->push(id, incoming(++session));
        }
        // Read right after a bunch and before the pause, when the host has had the least time to
        // work off what was pushed.
        rss_peak = std::max(rss_peak, resident_bytes(host.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const size_t accepted_flood = accepted() - accepted_steady;
    std::printf("flat_out: %lu pushed in %d s, %zu accepted\n",
                static_cast<unsigned long>(session - flood_start_session), flat_out_seconds,
                accepted_flood);
    std::printf("rss_growth_flat_out_peak: %.2f MiB (stream window 1.19 MiB)\n",
                mib(rss_peak > rss_before_flood ? rss_peak - rss_before_flood : 0));
    // Measured from the first baseline, so it covers both phases, and read before the host is told
    // to stop, so nothing logged on shutdown is included.
    std::printf("log_growth_total: %lu bytes\n",
                static_cast<unsigned long>(folder_bytes(state) - log_start));
    host.send_signal(SIGTERM);
    (void)host.wait_exit(std::chrono::seconds(10));
    return 0;
}
