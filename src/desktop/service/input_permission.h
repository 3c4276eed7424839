// Asking the owner for the input service when the display refuses a host's input or a secure
// screen cannot be read: an elevated copy of the program (pkexec, argument vector) installs the
// service, at most once every 300 s and never while a request runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "os/console_session.h"

namespace quorvane::service {

inline constexpr std::chrono::seconds kPermissionQuietPeriod{300};

// The gate in front of the elevation prompt: one request at a time, and none within 300 s of
// the last start (or when the clock reads earlier than that start), even after it finished.
class PermissionRequest {
  public:
    // `ask` runs on a thread of its own for every request that gets through.
    PermissionRequest(const MonotonicClock& clock, std::function<void()> ask);

    // Returns at once; true when the request got through and `ask` was started.
    bool request();
    // No prompt is open.
    bool idle() const { return !running_; }

  private:
    const MonotonicClock& clock_;
    std::function<void()> ask_;
    std::atomic<bool> running_{false};
    std::mutex last_start_mutex_;
    std::optional<MonotonicInstant> last_start_;
};

// Runs this program elevated with `args` and waits up to 60 s; true only for exit code 0.
bool run_elevated(const std::vector<std::string>& args);

// What one request does, replaceable in tests.
struct PermissionHooks {
    std::function<void(std::string title, std::string text)> show_notice;
    std::function<bool(const std::vector<std::string>& args)> run_elevated;
    // Whether the service runs now (installed is not enough: it must serve).
    std::function<bool()> service_running;
};
PermissionHooks system_permission_hooks();

// One request: the tray notice, the elevated installation, and a log line telling whether the
// input service then runs.
void ask_input_permission(const PermissionHooks& hooks);

// Whether the seat shows the greeter or a lock screen, which a host process cannot read by
// itself; false when the session manager cannot tell.
bool secure_screen_in_front(os::SessionManager& sessions);
// The same over logind.
bool secure_screen_in_front();

// Returns at once; the request runs on a thread of its own.
void request_input_permission();

}  // namespace quorvane::service
