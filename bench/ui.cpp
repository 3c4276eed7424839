// The main window on a private X display with 12 saved computers that all have thumbnails and
// an ID server that answers: how long from the program's start until its first frame shows
// (at the first start, and the median of five later ones, since the machine's noise moves a
// single start by a tenth or more), and how much processor time it spends in 10 s while the
// window is visible and nothing happens (no redraw loop).
//
// Usage: bench_ui [idle seconds] [later starts]   (10 and 5 by default)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "common/runtime/runtime.h"
#include "common/sha256.h"
#include "desktop/config.h"
#include "net/servers.h"
#include "os/png/png_codec.h"
#include "proto/socket_addr.h"
#include "support/desktop/run_binary.h"
#include "support/net/fake_id_server.h"
#include "support/net/id_server_anchors.h"
#include "support/net/test_ca.h"
#include "support/temp_dir.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr int kComputers = 12;

// A 480 x 270 picture with a gradient, as a viewer window writes one.
std::vector<uint8_t> thumbnail_png(int seed) {
    os::RgbaPicture picture{480, 270, {}};
    picture.pixels.reserve(480 * 270 * 4);
    for (uint32_t y = 0; y < 270; ++y) {
        for (uint32_t x = 0; x < 480; ++x) {
            picture.pixels.push_back(static_cast<uint8_t>(x / 2 + seed * 20));
            picture.pixels.push_back(static_cast<uint8_t>(y + seed * 7));
            picture.pixels.push_back(static_cast<uint8_t>(128 + seed * 5));
            picture.pixels.push_back(255);
        }
    }
    return os::encode_png(picture).value_or(std::vector<uint8_t>{});
}

void write_settings(const fs::path& folder, const std::string& server) {
    fs::create_directories(folder / "thumbnails");
    config::Config settings;
    settings.path = folder / config::kConfigFileName;
    settings.server = server;
    for (int i = 0; i < kComputers; ++i) {
        const std::string address = "100 000 " + std::to_string(100 + i);
        settings.devices.push_back({address, "Компьютер " + std::to_string(i + 1),
                                    1'700'000'000u + static_cast<uint64_t>(i), i % 3 == 0});
        Sha256 digest;
        digest.add(net::computer_key(server, address));
        const auto png = thumbnail_png(i);
        std::ofstream(folder / "thumbnails" / (hex_string(digest.finish()) + ".png"),
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()),
                   static_cast<std::streamsize>(png.size()));
    }
    std::ofstream(settings.path) << config::config_text(settings);
}

struct Shown {
    std::unique_ptr<test::QuorvaneChild> program;
    double first_frame_ms = 0;
};

// Waits until no window of an earlier start is left on the display, starts the program and
// waits until its window is mapped, which happens once its first frame has been drawn.
std::optional<Shown> start_until_shown(test::XWindowShot& shot, const std::string& server,
                                       const std::map<std::string, std::string>& env) {
    const auto patience = std::chrono::seconds(60);
    const auto gone_since = std::chrono::steady_clock::now();
    while (shot.find_window("Quorvane")) {
        if (std::chrono::steady_clock::now() - gone_since > patience) {
            std::fprintf(stderr, "the last window stayed\n");
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Shown shown;
    const auto started = std::chrono::steady_clock::now();
    shown.program = std::make_unique<test::QuorvaneChild>(
        std::vector<std::string>{"--port", "0", "--server", server}, env);
    while (!shot.find_window("Quorvane")) {
        if (std::chrono::steady_clock::now() - started > patience) {
            std::fprintf(stderr, "no window:\n%s", shown.program->err().c_str());
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    shown.first_frame_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    return shown;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvane::test;
    const int idle_seconds = argc > 1 ? std::stoi(argv[1]) : 10;
    const int later_starts = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;

    Xvfb xvfb(1280, 800);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    Runtime runtime(RuntimeFlavor::MultiThread, 1);
    auto ca = net::test::make_test_ca("Quorvane test ID servers");
    if (!ca) {
        std::fprintf(stderr, "%s\n", ca.error().full().c_str());
        return 1;
    }
    net::test::IdServerAnchors anchors(*ca);
    auto server = net::test::FakeIdServer::start(runtime.executor(), *ca);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().full().c_str());
        return 1;
    }
    const std::string server_text = proto::socket_addr_text((*server)->udp_address());
    TempDir home;
    write_settings(home.path() / "config" / "quorvane", server_text);
    const std::map<std::string, std::string> env{
        {"HOME", (home.path() / "home").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"XDG_CACHE_HOME", (home.path() / "cache").string()},
        {"XDG_STATE_HOME", (home.path() / "state").string()},
        {"QUORVANE_LOG", ""},
        {"QUORVANE_TEST_RV_ANCHORS", anchors.path().string()},
        {"DISPLAY", xvfb.display()},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
    };

    XWindowShot shot(xvfb.display());
    // The first start finds empty caches (the GL driver's shader cache among them); a user's
    // later starts find them filled, as the second start here does.
    auto cold = start_until_shown(shot, server_text, env);
    if (!cold) {
        return 1;
    }
    // Registration, the presence round and the thumbnails settle first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const pid_t idle_pid = cold->program->pid();
    const double cpu_before = process_cpu_seconds(idle_pid);
    const auto idle_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double cpu = process_cpu_seconds(idle_pid) - cpu_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count();
    cold->program.reset();

    std::vector<double> later;
    for (int i = 0; i < later_starts; ++i) {
        auto warm = start_until_shown(shot, server_text, env);
        if (!warm) {
            return 1;
        }
        later.push_back(warm->first_frame_ms);
    }
    std::sort(later.begin(), later.end());

    std::printf("first frame, first start: %.0f ms (goal < 300 ms)\n", cold->first_frame_ms);
    std::printf("first frame, later start: %.0f ms (goal < 300 ms; median of %d, %.0f to %.0f)\n",
                later[later.size() / 2], later_starts, later.front(), later.back());
    std::printf("idle cpu: %.2f %% of one core over %.0f s (goal < 1 %%)\n", 100 * cpu / wall,
                wall);
    return 0;
}
