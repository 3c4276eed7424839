// The administrator's install that hands the system host to a new owner, with what the former
// owner left in its folder: many files at its top and a chain of folders that a process of the
// former owner still extends (2,500 levels a second after a head start of 20,000). Prints how
// long the hand-over took (the install waits on nothing else of the leftover), how long the
// service's sweep, on a thread of its own as the service runs it, took to remove the rest, and
// how many levels the former owner's process made after the hand-over.
//
// Usage: bench_owner_hand_over [files]   (2,000,000 by default). Needs root; the machine root
// is a temporary folder (on whatever file system holds the temporary folder).
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/hex.h"
#include "desktop/service/former_owner_sweep.h"
#include "desktop/service/service_commands.h"
#include "desktop/unattended/owner_folder.h"
#include "desktop/unattended/system_host_hand_over.h"
#include "desktop/unattended/system_host_settings.h"
#include "net/device_key.h"
#include "os/linux/known_folders.h"
#include "support/desktop/former_owner_leftover.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kFormer = 65534;
constexpr uid_t kNext = 65533;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The hand-over file the owner's window leaves for the elevated install.
fs::path hand_over_file(const fs::path& root, uid_t owner) {
    unattended::Settings settings;
    settings.owner = std::to_string(owner);
    settings.server = "id.example.test";
    settings.key = hex_string(net::DeviceKey::from_seed(std::array<uint8_t, 32>{}).pkcs8());
    settings.password = "123456";
    settings.permanent = "12345678";
    settings.port = 26660;
    settings.fps = 30;
    const fs::path folder = root / "home" / std::to_string(owner);
    fs::create_directories(folder);
    if (::chown(folder.c_str(), owner, owner) != 0) {
        return {};
    }
    fs::permissions(folder, fs::perms::owner_all);
    auto file = unattended::write_system_host_hand_over(settings, folder);
    return file ? *file : fs::path();
}

// Whether a former owner's folder still waits; whether one waits that is not yet taken whole.
bool leftovers_remain(bool untaken_only = false) {
    for (const fs::path& leftover : test::former_owner_leftovers()) {
        if (!untaken_only || leftover.filename().string().find(".taken") == std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::stoi(argv[1]) : 2000000;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root\n");
        return 1;
    }
    test::TempDir root;
    test::ScopedEnv machine_root("QUORVANE_TEST_MACHINE_ROOT", root.path().string());
    if (!service::install_unattended_settings(hand_over_file(root.path(), kFormer))) {
        std::fprintf(stderr, "the first owner's install failed\n");
        return 1;
    }
    auto made = Clock::now();
    if (!test::make_files_as(unattended::owner_folder_path(), kFormer, files)) {
        std::fprintf(stderr, "the former owner's files were not made\n");
        return 1;
    }
    std::printf("files_made: %d in %.1f s\n", files, seconds_since(made));
    test::GrowingChain chain(unattended::owner_folder_path(), kFormer, 20000, true);
    while (chain.ok() && chain.levels() < 20000) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1s);

    const fs::path next = hand_over_file(root.path(), kNext);
    const auto handing = Clock::now();
    const auto given = service::install_unattended_settings(next);
    const double hand_over = seconds_since(handing);
    const uint64_t levels_at_hand_over = chain.levels();
    if (!given) {
        std::fprintf(stderr, "the hand-over failed: %s\n", given.error().full().c_str());
        return 1;
    }
    std::printf("hand_over: %.2f s\n", hand_over);
    std::printf("taken_whole_by_the_hand_over: %s\n", leftovers_remain(true) ? "no" : "yes");

    const auto sweeping = Clock::now();
    double gone = -1;
    double taken = -1;
    {
        const service::FormerOwnerSweep sweep(unattended::former_owner_sweeper());
        while (leftovers_remain() && seconds_since(sweeping) < 600) {
            if (taken < 0 && !leftovers_remain(true)) {
                taken = seconds_since(sweeping);
            }
            std::this_thread::sleep_for(50ms);
        }
        if (!leftovers_remain()) {
            gone = seconds_since(sweeping);
        }
    }
    std::printf("leftover_taken_whole_after_hand_over: %.1f s\n", taken < 0 ? 0.0 : taken);
    std::printf("leftover_gone_after_hand_over: %.1f s\n", gone);
    std::printf("levels_made_after_hand_over: %llu\n",
                static_cast<unsigned long long>(chain.levels() - levels_at_hand_over));
    return gone < 0 ? 1 : 0;
}
