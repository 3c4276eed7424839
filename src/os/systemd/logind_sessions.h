// The session in front of seat0 as logind tells it over D-Bus (sd-bus), the lock of a session
// and a scheduled reboot; and the readiness note to the service manager.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "os/console_session.h"

namespace quorvane::os {

// Connects to the system bus, or to `bus_address` when one is given (a private bus in tests).
Result<std::unique_ptr<SessionManager>> open_logind_sessions(const std::string& bus_address = {});

// What became of a lock of the session this process runs in.
enum class OwnSessionLock {
    Locked,        // the session's screen locker took it (its LockedHint is set)
    OtherDisplay,  // the session's display is not `display`: nothing was locked
    Unconfirmed,   // asked, but no screen locker set the session's LockedHint within the wait
};

// How long a lock is waited for before it counts as not carried out, and how often it is looked.
inline constexpr std::chrono::milliseconds kLockConfirmWait{1500};
inline constexpr std::chrono::milliseconds kLockConfirmLook{50};

// Locks the session this process runs in (the one logind names for it), but only when its
// display is `display`, the one whose picture the viewer sees: a host on a second display
// started from the seat's session must not lock the seat's screen. A user may lock their own
// session without the input service or any privilege. Then waits up to `confirm_wait` for
// the session's screen locker to set its LockedHint. Blocks: never on a loop others wait on.
// A `stop` asked meanwhile ends the wait at the next look with an error of kind Cancelled
// (the lock, once asked, stays asked). On the system bus, or on `bus_address` when one is given.
Result<OwnSessionLock> lock_own_session(const std::string& display,
                                        std::chrono::milliseconds confirm_wait = kLockConfirmWait,
                                        const std::string& bus_address = {},
                                        std::stop_token stop = {});

// Tells systemd that the service is ready (a no-op when not started by systemd).
void notify_service_ready();
// Tells systemd that the service is stopping.
void notify_service_stopping();

}  // namespace quorvane::os
