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
#include "os/linux/known_folders.h"
#include "os/linux/session_child.h"

extern char** environ;

namespace quorvane::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kElevationLimit = 60s;

void input_permission_thread() {
    log_info(kServiceLogTarget,
             "Нужно разрешение системы: Подтвердите запрос администратора на этом ПК для "
             "управления системными окнами.");
    if (run_elevated({"--install-service"}) && service_installed()) {
        log_info(kServiceLogTarget, "разрешение получено: служба ввода доступна");
    } else {
        log_warn(kServiceLogTarget,
                 "разрешение не получено: обычные окна доступны, системные окна требуют "
                 "подтверждения на управляемом ПК");
    }
}

}  // namespace

bool run_elevated(const std::vector<std::string>& args) {
    const auto executable = os::own_program_path();
    if (!executable) {
        return false;
    }
    std::vector<std::string> argv = {"pkexec", executable->string()};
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

PermissionRequest::PermissionRequest(const MonotonicClock& clock, std::function<void()> ask)
    : clock_(clock), ask_(std::move(ask)) {}

bool PermissionRequest::request() {
    if (running_.exchange(true)) {
        return false;
    }
    {
        std::lock_guard lock(last_start_mutex_);
        const auto now = clock_.now();
        if (last_start_ && (now < *last_start_ || now - *last_start_ < kPermissionQuietPeriod)) {
            running_ = false;
            return false;
        }
        last_start_ = now;
    }
    try {
        spawn_thread("input-permission", [this] {
            ask_();
            running_ = false;
        }).detach();
    } catch (...) {
        running_ = false;
        return false;
    }
    return true;
}

void request_input_permission() {
    static PermissionRequest gate(system_monotonic_clock(), input_permission_thread);
    (void)gate.request();
}

}  // namespace quorvane::service
