/*
 * Asks the user for elevated rights to install the input service and finds out whether a secure
 * screen is in front. A request passes a gate that limits how often it may run, then on its own
 * thread shows a notice, runs the elevated installer and asks whether the service runs. The hooks
 * carry those three effects, so the sequence itself does not depend on the real system.
 */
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
#include "desktop/tray/tray.h"
#include "os/linux/known_folders.h"
#include "os/linux/session_child.h"
#include "os/systemd/logind_sessions.h"

extern char** environ;

namespace quorvane::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kElevationLimit = 60s;

constexpr const char* kNoticeTitle = "Нужно разрешение системы";
constexpr const char* kNoticeText =
    "Подтвердите запрос администратора на этом ПК для управления системными окнами.";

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
    // A missing exit code counts as a refusal, just like a nonzero one.
    return code && *code == 0;
}

PermissionHooks system_permission_hooks() {
    return PermissionHooks{
        .show_notice =
            [](std::string title, std::string text) {
                tray::show_tray_notice(std::move(title), std::move(text));
            },
        .run_elevated = run_elevated,
        .service_running = service_running,
    };
}

void ask_input_permission(const PermissionHooks& hooks) {
    log_info(kServiceLogTarget, "{}: {}", kNoticeTitle, kNoticeText);
    hooks.show_notice(kNoticeTitle, kNoticeText);
    // The service is queried only after the installer has succeeded, and both must hold.
    if (hooks.run_elevated({"--install-service"}) && hooks.service_running()) {
        log_info(kServiceLogTarget, "разрешение получено: служба ввода доступна");
    } else {
        log_warn(kServiceLogTarget,
                 "разрешение не получено: обычные окна доступны, системные окна требуют "
                 "подтверждения на управляемом ПК");
    }
}

bool secure_screen_in_front(os::SessionManager& sessions) {
    auto active = sessions.active_session();
    // A failed query and a seat without an active session both give false.
    return active && *active && (*active)->secure();
}

bool secure_screen_in_front() {
    auto sessions = os::open_logind_sessions();
    return sessions && secure_screen_in_front(**sessions);
}

PermissionRequest::PermissionRequest(const MonotonicClock& clock, std::function<void()> ask)
    : clock_(clock), ask_(std::move(ask)) {}

bool PermissionRequest::request() {
    // The exchange tests and claims the gate in one step, so of two simultaneous callers only one
    // goes on. Each later way out must give the claim back.
    if (running_.exchange(true)) {
        return false;
    }
    {
        std::lock_guard lock(last_start_mutex_);
        const auto now = clock_.now();
        // A clock reading before the last start is refused first, which also keeps the subtraction
        // from going negative. A request 299 s after the last start is refused, one at 300 s
        // passes.
        if (last_start_ && (now < *last_start_ || now - *last_start_ < kPermissionQuietPeriod)) {
            running_ = false;
            return false;
        }
        // Recorded before the thread starts, so the quiet period counts from the start of a
        // request and not from its end.
        last_start_ = now;
    }
    try {
        spawn_thread("input-permission", [this] {
            ask_();
            running_ = false;
        }).detach();
    } catch (...) {
        // No thread will clear the flag in this case, and without this line every later request
        // would be refused.
        running_ = false;
        return false;
    }
    return true;
}

void request_input_permission() {
    // One static gate serves all callers in the process, which is what makes the limit hold across
    // them.
    static PermissionRequest gate(system_monotonic_clock(),
                                  [] { ask_input_permission(system_permission_hooks()); });
    (void)gate.request();
}

}  // namespace quorvane::service
