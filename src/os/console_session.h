// The session in front of the machine's seat (seat0), as the service follows it: its class
// tells the greeter or the lock screen from a user's desktop, its X display and authority
// file are what the service's children need to reach it. Behind an interface so that the
// service runs the same over logind and over a double.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error.h"

namespace quorvane::os {

struct ConsoleSession {
    std::string id;          // the session manager's ID ("c1", "3")
    std::string kind;        // "user", "greeter", "lock-screen", ...
    std::string display;     // X display (":0"); empty when the session has none
    std::string xauthority;  // authority file of that display; empty when unknown
    uid_t user = 0;          // the session's user (the greeter's own user for a greeter)
    gid_t group = 0;         // that user's primary group

    bool operator==(const ConsoleSession&) const = default;
    // The greeter, a lock screen or anything but a user's own desktop.
    bool secure() const { return kind != "user"; }
};

class SessionManager {
  public:
    virtual ~SessionManager() = default;
    // The active session of seat0; nothing when no session is in front.
    virtual Result<std::optional<ConsoleSession>> active_session() = 0;
    // The secure attention sequence: lock the session so that the lock screen or the greeter
    // comes to the front.
    virtual Status lock_session(const std::string& id) = 0;
    // Reboots the machine after `delay_seconds`, as a planned restart.
    virtual Status schedule_reboot(unsigned delay_seconds) = 0;
};

}  // namespace quorvane::os
