#include "desktop/service/input_permission.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/runtime/thread.h"
#include "desktop/service/service_files.h"
#include "desktop/service/service_loop.h"
#include "os/linux/session_child.h"

extern char** environ;

namespace quorvane::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuietPeriod = 300s;
constexpr auto kElevationLimit = 60s;

std::atomic<bool> running{false};
std::mutex last_start_mutex;
std::optional<std::chrono::steady_clock::time_point> last_start;

void input_permission_thread() {
    log_info(kServiceLogTarget,
             "Нужно разрешение Windows: Подтвердите запрос администратора на этом ПК для "
             "управления системными окнами.");
    if (run_elevated({"--install-service"}) && service_installed()) {
        log_info(kServiceLogTarget, "разрешение получено: служба ввода доступна");
    } else {
        log_warn(kServiceLogTarget,
                 "разрешение не получено: обычные окна доступны, системные окна требуют "
                 "подтверждения на управляемом ПК");
    }
    running = false;
}

}  // namespace

bool run_elevated(const std::vector<std::string>& args) {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return false;
    }
    std::vector<std::string> argv = {"pkexec", executable.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // pkexec asks the desktop's agent, which it finds through the session's environment.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    auto child = os::SessionChild::spawn("/usr/bin/pkexec", argv, env);
    if (!child) {
        return false;
    }
    const auto code = child->wait_exit(kElevationLimit);
    return code && *code == 0;
}

void request_input_permission() {
    if (running.exchange(true)) {
        return;
    }
    {
        std::lock_guard lock(last_start_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (last_start && now - *last_start < kQuietPeriod) {
            running = false;
            return;
        }
        last_start = now;
    }
    try {
        spawn_thread("input-permission", input_permission_thread).detach();
    } catch (...) {
        running = false;
    }
}

}  // namespace quorvane::service
