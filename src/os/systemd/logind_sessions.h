// The session in front of seat0 as logind tells it over D-Bus (sd-bus), the lock of a session
// and a scheduled reboot; and the readiness note to the service manager.
#pragma once

#include <memory>
#include <string>

#include "os/console_session.h"

namespace quorvane::os {

// Connects to the system bus, or to `bus_address` when one is given (a private bus in tests).
Result<std::unique_ptr<SessionManager>> open_logind_sessions(const std::string& bus_address = {});

// Locks the session this process runs in: logind's Lock on the object of the session it names
// for this process. A user may lock their own session without the input service or any
// privilege. On the system bus, or on `bus_address` when one is given.
Status lock_own_session(const std::string& bus_address = {});

// Tells systemd that the service is ready (a no-op when not started by systemd).
void notify_service_ready();
// Tells systemd that the service is stopping.
void notify_service_stopping();

}  // namespace quorvane::os
