// A program that holds a connection, ended by SIGINT, SIGTERM or SIGHUP: how long from the
// signal until its peer has read the close (the peer's own log line for it). The viewer
// (`connect`, its host the peer), the console host (`host`, its viewer the peer) and the
// windowed program hosting in its process (its viewer the peer), each on private X displays,
// `runs` times per program and signal: every figure and the slowest, and how many runs the peer
// read the close within a second. The same for the other ways a program ends: the windowed
// program's tray "Выход" (its viewer the peer, the tray a fake notification area on a private
// session bus), and a viewer whose window another client destroys, whose X connection another
// client kills (as xkill does), or whose X server ends (its host the peer), 2 s after the window
// showed the host, and again ("_early") the moment the window first shows, while it is still
// busy with its first frames.
//
// Usage: bench_stop_signal [runs] [part]   (10 runs by default; with `part`, only the figures
// whose names hold it)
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
#include <thread>
#include <vector>

#include "desktop/config.h"
#include "net/policy_file.h"
#include "os/linux/sealing.h"
#include "support/desktop/program_environment.h"
#include "support/desktop/run_binary.h"
#include "support/systemd/fake_notification_area.h"
#include "support/systemd/private_bus.h"
#include "support/temp_dir.h"
#include "support/x11/window_loss.h"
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
constexpr const char* kViewerTitle = "Quorvane — ";
constexpr auto kPatience = 120s;
// How long a viewer's window has shown the host when it is taken away: a viewer someone
// watches, its window past the work of its first frames.
constexpr auto kWatched = 2s;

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

// The windowed program with `kPassword` as its permanent password and viewers allowed; its
// session bus `bus` (empty: none).
std::unique_ptr<QuorvaneChild> start_windowed_host(const fs::path& root, const Displays& displays,
                                                   const std::string& bus = {}) {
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
    if (!bus.empty()) {
        env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    }
    return std::make_unique<QuorvaneChild>(
        std::vector<std::string>{"--port", "0", "--server", "127.0.0.1:9"}, env);
}

// A viewer on `display` of the host on `port`, once its window shows the host.
std::unique_ptr<QuorvaneChild> start_viewer(const fs::path& root, const std::string& display,
                                            uint16_t port) {
    auto viewer = std::make_unique<QuorvaneChild>(
        std::vector<std::string>{"connect", "127.0.0.1:" + std::to_string(port), "--password",
                                 kPassword, "--server", "127.0.0.1:9"},
        private_program_environment(root, display));
    if (!viewer->wait_for_err(kConnected, kPatience) ||
        !XWindowShot(display).wait_for_window(kViewerTitle, 120'000)) {
        return nullptr;
    }
    return viewer;
}

// Milliseconds since `since`.
double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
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
    auto viewer = start_viewer(home.path() / "viewer", displays.viewer.display(), *port);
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
    const double ms = ms_since(sent);
    (void)stopped.wait_exit(kPatience);
    return ms;
}

// The desktop's notification area on a private session bus, for the windowed program's tray.
struct NotificationArea {
    PrivateBus bus;
    FakeNotificationArea area{bus.address(), true};
};

// One run of the tray's "Выход": the windowed program and its viewer started afresh, the item
// clicked once the viewer shows; the milliseconds until the viewer has read the close.
std::optional<double> tray_exit_run(const Displays& displays, NotificationArea& tray) {
    TempDir home;
    auto host = start_windowed_host(home.path() / "host", displays, tray.bus.address());
    const auto port = listening_port(*host);
    if (!port) {
        std::fprintf(stderr, "the windowed program did not listen:\n%s", host->err().c_str());
        return std::nullopt;
    }
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(host->pid()) + "-1";
    if (!tray.area.wait_until([&] {
            const auto items = tray.area.registered();
            return std::find(items.begin(), items.end(), item) != items.end();
        })) {
        std::fprintf(stderr, "the tray icon never came:\n%s", host->err().c_str());
        return std::nullopt;
    }
    int32_t exit_item = -1;
    for (const MenuEntry& entry : tray.area.menu(item)) {
        exit_item = entry.label == "Выход" ? entry.id : exit_item;
    }
    auto viewer = start_viewer(home.path() / "viewer", displays.viewer.display(), *port);
    if (!viewer) {
        std::fprintf(stderr, "the viewer did not show the host\n");
        return std::nullopt;
    }
    const auto clicked = Clock::now();
    tray.area.click_menu(item, exit_item);
    if (!viewer->wait_for_err(kHostEnded, kPatience)) {
        std::fprintf(stderr, "the viewer never read the close:\n%s", viewer->err().c_str());
        return std::nullopt;
    }
    const double ms = ms_since(clicked);
    (void)host->wait_exit(kPatience);
    return ms;
}

// One run of a lost viewer window: a console host, and a viewer on an X server of its own,
// started afresh, the window taken away `watched` after it first showed; the milliseconds from
// the loss until the host has read the viewer's close.
std::optional<double> lost_window_run(WindowLoss loss, Clock::duration watched,
                                      const Displays& displays) {
    TempDir home;
    auto host = start_console_host(home.path() / "host", displays);
    const auto port = listening_port(*host);
    if (!port) {
        std::fprintf(stderr, "the host did not listen:\n%s", host->err().c_str());
        return std::nullopt;
    }
    auto server = std::make_unique<Xvfb>(1280, 720);
    if (!server->ok()) {
        return std::nullopt;
    }
    // Watched from before the viewer starts, so that the window is found as it first shows.
    auto window = std::make_unique<XWindowShot>(server->display());
    auto viewer = std::make_unique<QuorvaneChild>(
        std::vector<std::string>{"connect", "127.0.0.1:" + std::to_string(*port), "--password",
                                 kPassword, "--server", "127.0.0.1:9"},
        private_program_environment(home.path() / "viewer", server->display()));
    if (!window->wait_for_window(kViewerTitle, 120'000)) {
        std::fprintf(stderr, "the viewer did not show the host:\n%s", viewer->err().c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(watched);
    const auto lost = Clock::now();
    take_window_away(loss, window, *server);
    if (!host->wait_for_err(kViewerLeft, kPatience)) {
        std::fprintf(stderr, "the host never read the close:\n%s", host->err().c_str());
        return std::nullopt;
    }
    const double ms = ms_since(lost);
    (void)viewer->wait_exit(kPatience);
    return ms;
}

// Runs `run` `runs` times and prints its figures under `name`, when `name` holds `part`.
template <class Run>
void measure(const std::string& name, const std::string& part, int runs, Run run) {
    if (name.find(part) == std::string::npos) {
        return;
    }
    std::vector<double> figures;
    int within = 0;
    std::string all;
    for (int at = 0; at < runs; ++at) {
        const std::optional<double> ms = run();
        all += ms ? std::to_string(static_cast<int>(*ms + 0.5)) : std::string("never");
        all += at + 1 < runs ? " " : "";
        if (ms) {
            figures.push_back(*ms);
            within += *ms <= 1000 ? 1 : 0;
        }
    }
    const double slowest = figures.empty() ? 0 : *std::max_element(figures.begin(), figures.end());
    std::printf("%s_told_ms: %s\n", name.c_str(), all.c_str());
    std::printf("%s_slowest: %.0f ms\n", name.c_str(), slowest);
    std::printf("%s_within_1s: %d of %d\n", name.c_str(), within, runs);
    std::fflush(stdout);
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
        watching.push_back(start_viewer(home.path() / ("viewer" + std::to_string(index)),
                                        displays.viewer.display(), *port));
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
    const std::string part = argc > 2 ? argv[2] : "";
    Displays displays;
    if (!displays.host.ok() || !displays.viewer.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const std::pair<int, const char*> signals[] = {
        {SIGINT, "sigint"}, {SIGTERM, "sigterm"}, {SIGHUP, "sighup"}};
    for (Program program : {Program::Viewer, Program::ConsoleHost, Program::WindowedHost}) {
        for (const auto& [number, name] : signals) {
            measure(std::string(program_name(program)) + "_" + name, part, runs,
                    [&, number = number] { return one_run(program, number, displays); });
        }
    }
    NotificationArea tray;
    if (!tray.bus.ok() || !tray.area.ok()) {
        std::fprintf(stderr, "the private session bus did not start\n");
        return 1;
    }
    measure("windowed_tray_exit", part, runs, [&] { return tray_exit_run(displays, tray); });
    const std::pair<WindowLoss, const char*> losses[] = {
        {WindowLoss::Destroyed, "window_destroyed"},
        {WindowLoss::ClientKilled, "client_killed"},
        {WindowLoss::ServerEnded, "x_server_ended"}};
    for (const auto& [loss, name] : losses) {
        measure(std::string("connect_") + name, part, runs,
                [&, loss = loss] { return lost_window_run(loss, kWatched, displays); });
    }
    for (const auto& [loss, name] : losses) {
        measure(std::string("connect_") + name + "_early", part, runs,
                [&, loss = loss] { return lost_window_run(loss, Clock::duration{}, displays); });
    }
    return 0;
}
