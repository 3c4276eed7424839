// The service's loop: keeps the input broker (always) and the system host (while its
// settings load) running in the session in front of the seat, restarts them when that
// session changes or they end, and carries out the broker's two requests that only the
// service may: the secure attention sequence and a restart of the machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "os/console_session.h"

namespace quorvane::service {

inline constexpr const char* kServiceLogTarget = "quorvane::win::broker";
inline constexpr std::chrono::milliseconds kTick{500};
// A gap between ticks this long means the machine slept or the process was frozen.
inline constexpr std::chrono::seconds kSleepGap{30};
inline constexpr unsigned kRebootDelaySeconds = 10;
// A broker that gave no sign of life this long (it gives one every second) has stopped
// answering, stopped or hung in the display: it is replaced, since a host that stays
// connected to it gets none of its input through.
inline constexpr std::chrono::seconds kBrokerSilenceLimit{5};

// A started child, replaceable in tests.
class ChildProcess {
  public:
    virtual ~ChildProcess() = default;
    virtual bool running() = 0;
    // Ends it, waiting a bounded time; false when it did not end in time.
    virtual bool stop() = 0;
};

struct ServiceHooks {
    os::SessionManager* sessions = nullptr;
    std::function<Result<std::unique_ptr<ChildProcess>>(const os::ConsoleSession& session,
                                                        std::string_view role)>
        spawn;
    std::function<bool()> settings_load;
    // A clock that keeps counting while the machine sleeps.
    std::function<std::chrono::nanoseconds()> boottime;
};

// What the broker asked for since the last tick.
struct BrokerRequests {
    bool secure_attention = false;
    bool restart = false;
    // A sign of life came.
    bool alive = false;
};

class ServiceLoop {
  public:
    explicit ServiceLoop(ServiceHooks hooks);
    ~ServiceLoop();

    // One tick, after the wait for the broker's requests.
    void tick(const BrokerRequests& requests);
    // The broker first, then the system host.
    void stop_children();

    bool broker_running() const { return broker_.process != nullptr; }
    bool system_host_running() const { return host_.process != nullptr; }

  private:
    struct Child {
        std::unique_ptr<ChildProcess> process;
        std::optional<os::ConsoleSession> session;
    };
    void stop_child(Child& child);
    bool start_child(Child& child, const os::ConsoleSession& session, std::string_view role,
                     bool report_failure);
    void keep_broker(const os::ConsoleSession& session, std::chrono::nanoseconds now);
    void keep_system_host(const os::ConsoleSession& session);

    ServiceHooks hooks_;
    Child broker_;
    Child host_;
    std::chrono::nanoseconds previous_tick_;
    bool broker_failure_reported_ = false;
    // When the running broker last gave a sign of life (or was started).
    std::chrono::nanoseconds broker_sign_{};
    std::optional<os::ConsoleSession> active_;
};

}  // namespace quorvane::service
