// A program that holds a connection, ended by SIGINT, SIGTERM or SIGHUP: how long from the
// signal until its peer has read the close (the peer's own log line for it). The viewer
// (`connect`, its host the peer), the console host (`host`, its viewer the peer) and the
// windowed program hosting in its process (its viewer the peer), each on private X displays,
// `runs` times per program and signal: every figure and the slowest, and how many runs the peer
// read the close within a second.
//
// Usage: bench_stop_signal [runs]   (10 by default)
//
// With `unwinding`, the console host's whole stop instead: how long from SIGTERM until it has
// exited, with `viewers` viewers connected, and how it ended (the same clean status whether
// its unwinding beat the stop's limit or the limit ended it). The host can be another build
// of the program, e.g. a sanitizer's (run this under `setarch -R` for ThreadSanitizer):
//   bench_stop_signal unwinding [runs] [viewers] [program]   (10, 2, this build's program)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/config.h"
#include "net/policy_file.h"
#include "os/linux/sealing.h"
#include "support/desktop/program_environment.h"
#include "support/desktop/run_binary.h"
#include "support/temp_dir.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "secret12345";
constexpr const char* kListening = "жду подключений на UDP 0.0.0.0:";
constexpr const char* kConnected = "подключено к ";
constexpr const char* kViewerLeft = "отключился: штатно";
constexpr const char* kHostEnded = "компьютер завершил сеанс";
constexpr auto kPatience = 120s;

struct Displays {
    Xvfb host{1280, 720};
    Xvfb viewer{1280, 720};
};

std::optional<uint16_t> listening_port(QuorvaneChild& host) {
    if (!host.wait_for_err(kListening, kPatience)) {
        return std::nullopt;
    }
    const std::string err = host.err();
    const size_t at = err.find(kListening) + std::string(kListening).size();
    return static_cast<uint16_t>(std::stoi(err.substr(at, err.find('\n', at) - at)));
}

std::unique_ptr<QuorvaneChild> start_console_host(const fs::path& root, const Displays& displays) {
    return std::make_unique<QuorvaneChild>(
        std::vector<std::string>{"host", "--port", "0", "--password", kPassword, "--server",
                                 "127.0.0.1:9"},
        private_program_environment(root, displays.host.display()));
}

// The windowed program with `kPassword` as its permanent password and viewers allowed.
std::unique_ptr<QuorvaneChild> start_windowed_host(const fs::path& root, const Displays& displays) {
    const fs::path folder = root / "config" / "quorvane";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    config::Config settings;
    settings.path = folder / config::kConfigFileName;
    const std::string password = kPassword;
    settings.permanent_password =
        os::protect_data(
            std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()),
            os::SealScope::User, os::SealingKeyFolders{folder, root / "machine", 0})
            .value_or(std::vector<uint8_t>{});
    (void)config::save_config(settings);
    (void)net::save_policy(folder / net::kViewerPolicyFileName, net::Policy{true, {}});
    auto env = private_program_environment(root, displays.host.display());
    const fs::path site = root / "update-site";
    std::FILE* file = std::fopen(site.c_str(), "w");
    if (file != nullptr) {
        std::fputs("catalogue = 127.0.0.1:9\nrelease = 127.0.0.1:9\n", file);
        std::fclose(file);
    }
    env["QUORVANE_UPDATE_SITE"] = site.string();
    return std::make_unique<QuorvaneChild>(
        std::vector<std::string>{"--port", "0", "--server", "127.0.0.1:9"}, env);
}

// A viewer of the host on `port`, once its window shows the host.
std::unique_ptr<QuorvaneChild> start_viewer(const fs::path& root, const Displays& displays,
                                            uint16_t port) {
    auto viewer = std::make_unique<QuorvaneChild>(
        std::vector<std::string>{"connect", "127.0.0.1:" + std::to_string(port), "--password",
                                 kPassword, "--server", "127.0.0.1:9"},
        private_program_environment(root, displays.viewer.display()));
    if (!viewer->wait_for_err(kConnected, kPatience) ||
        !XWindowShot(displays.viewer.display()).wait_for_window("Quorvane — ", 120'000)) {
        return nullptr;
    }
    return viewer;
}

enum class Program { Viewer, ConsoleHost, WindowedHost };

// One run: the program and its peer started afresh, the signal sent once the viewer shows;
// the milliseconds until the peer has read the close, nothing when it did not within the
// patience.
std::optional<double> one_run(Program program, int number, const Displays& displays) {
    TempDir home;
    std::unique_ptr<QuorvaneChild> host = program == Program::WindowedHost
                                              ? start_windowed_host(home.path() / "host", displays)
                                              : start_console_host(home.path() / "host", displays);
    const auto port = listening_port(*host);
    if (!port) {
        std::fprintf(stderr, "the host did not listen:\n%s", host->err().c_str());
        return std::nullopt;
    }
    auto viewer = start_viewer(home.path() / "viewer", displays, *port);
    if (!viewer) {
        std::fprintf(stderr, "the viewer did not show the host\n");
        return std::nullopt;
    }
    QuorvaneChild& stopped = program == Program::Viewer ? *viewer : *host;
    QuorvaneChild& peer = program == Program::Viewer ? *host : *viewer;
    const char* told = program == Program::Viewer ? kViewerLeft : kHostEnded;
    const auto sent = Clock::now();
    stopped.send_signal(number);
    if (!peer.wait_for_err(told, kPatience)) {
        std::fprintf(stderr, "the peer never read the close:\n%s", peer.err().c_str());
        return std::nullopt;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    (void)stopped.wait_exit(kPatience);
    return ms;
}

const char* program_name(Program program) {
    switch (program) {
        case Program::Viewer:
            return "connect";
        case Program::ConsoleHost:
            return "host";
        case Program::WindowedHost:
            return "windowed";
    }
    return "";
}

// One run of the host's stop: the host (the program at `program`) and `viewers` viewers
// started afresh, SIGTERM sent once every viewer shows it. The milliseconds until the host
// exited and how ("exit N", "signal"), "never" when it did not within the patience; and how
// many viewers read its close.
struct UnwindingRun {
    std::optional<double> exit_ms;
    std::string ending;
    int told = 0;
};

std::optional<UnwindingRun> unwinding_run(const std::string& program, int viewers,
                                          const Displays& displays) {
    TempDir home;
    QuorvaneChild host(program,
                       {"host", "--port", "0", "--password", kPassword, "--server", "127.0.0.1:9"},
                       private_program_environment(home.path() / "host", displays.host.display()));
    const auto port = listening_port(host);
    if (!port) {
        std::fprintf(stderr, "the host did not listen:\n%s", host.err().c_str());
        return std::nullopt;
    }
    std::vector<std::unique_ptr<QuorvaneChild>> watching;
    for (int index = 0; index < viewers; ++index) {
        watching.push_back(
            start_viewer(home.path() / ("viewer" + std::to_string(index)), displays, *port));
        if (!watching.back()) {
            std::fprintf(stderr, "a viewer did not show the host\n");
            return std::nullopt;
        }
    }
    UnwindingRun run;
    const auto sent = Clock::now();
    host.send_signal(SIGTERM);
    const auto code = host.wait_exit(kPatience);
    if (code) {
        run.exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        run.ending = *code >= 0 ? "exit " + std::to_string(*code) : std::string("signal");
    } else {
        run.ending = "never";
    }
    for (auto& viewer : watching) {
        run.told += viewer->wait_for_err(kHostEnded, kPatience) ? 1 : 0;
    }
    return run;
}

int unwinding_bench(int runs, int viewers, const std::string& program) {
    Displays displays;
    if (!displays.host.ok() || !displays.viewer.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    std::vector<double> figures;
    std::map<std::string, int> endings;
    std::string all;
    int told = 0;
    for (int index = 0; index < runs; ++index) {
        const auto run = unwinding_run(program, viewers, displays);
        const auto ms = run ? run->exit_ms : std::nullopt;
        all += ms ? std::to_string(static_cast<int>(*ms + 0.5)) : std::string("never");
        all += index + 1 < runs ? " " : "";
        if (ms) {
            figures.push_back(*ms);
        }
        if (run) {
            ++endings[run->ending];
            told += run->told;
        }
    }
    std::sort(figures.begin(), figures.end());
    std::printf("host_sigterm_to_exit_ms (%d viewers): %s\n", viewers, all.c_str());
    if (!figures.empty()) {
        std::printf("host_sigterm_to_exit_median: %.0f ms\n", figures[figures.size() / 2]);
        std::printf("host_sigterm_to_exit_slowest: %.0f ms\n", figures.back());
    }
    for (const auto& [ending, count] : endings) {
        std::printf("host_sigterm_ended_by: %s: %d of %d\n", ending.c_str(), count, runs);
    }
    std::printf("host_sigterm_viewers_told: %d of %d\n", told, runs * viewers);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "unwinding") {
        return unwinding_bench(argc > 2 ? std::stoi(argv[2]) : 10,
                               argc > 3 ? std::stoi(argv[3]) : 2,
                               argc > 4 ? std::string(argv[4]) : std::string(QUORVANE_BINARY));
    }
    const int runs = argc > 1 ? std::stoi(argv[1]) : 10;
    Displays displays;
    if (!displays.host.ok() || !displays.viewer.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const std::pair<int, const char*> signals[] = {
        {SIGINT, "sigint"}, {SIGTERM, "sigterm"}, {SIGHUP, "sighup"}};
    for (Program program : {Program::Viewer, Program::ConsoleHost, Program::WindowedHost}) {
        for (const auto& [number, name] : signals) {
            std::vector<double> figures;
            int within = 0;
            std::string all;
            for (int run = 0; run < runs; ++run) {
                const auto ms = one_run(program, number, displays);
                all += ms ? std::to_string(static_cast<int>(*ms + 0.5)) : std::string("never");
                all += run + 1 < runs ? " " : "";
                if (ms) {
                    figures.push_back(*ms);
                    within += *ms <= 1000 ? 1 : 0;
                }
            }
            const double slowest =
                figures.empty() ? 0 : *std::max_element(figures.begin(), figures.end());
            std::printf("%s_%s_told_ms: %s\n", program_name(program), name, all.c_str());
            std::printf("%s_%s_slowest: %.0f ms\n", program_name(program), name, slowest);
            std::printf("%s_%s_within_1s: %d of %d\n", program_name(program), name, within, runs);
            std::fflush(stdout);
        }
    }
    return 0;
}
