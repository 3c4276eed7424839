// A stand-in for logind on a private bus: the name org.freedesktop.login1 with seat0's
// ActiveSession, session objects (Id, Class, Display, User, Leader, LockedHint and Lock) and the
// manager's
// GetSessionByPID (the session whose leader the process is), LockSession and ScheduleShutdown,
// answered from a thread of its own. Tests switch the
// active session and read which calls arrived.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/systemd/fake_bus_service.h"

namespace quorvane::test {

struct FakeSession {
    std::string id;
    std::string kind;  // Class
    std::string display;
    uid_t user = 0;
    uint32_t leader = 0;
    // Whether a screen locker runs in it: a Lock then sets its LockedHint.
    bool locker = true;
};

class FakeLogind {
  public:
    // Serves the given sessions; none is active until `activate`.
    FakeLogind(const std::string& bus_address, std::vector<FakeSession> sessions);
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    bool ok() const { return service_.started(); }
    // Makes the session with this ID the active one; an empty ID leaves seat0 without one.
    void activate(const std::string& id);
    // "LockSession <id>", "Lock <id>" (a session's own) and "ScheduleShutdown <type>" in the
    // order they came.
    std::vector<std::string> calls();

    // For the vtable callbacks.
    struct Object;

  private:
    friend struct FakeLogindAccess;

    std::vector<std::unique_ptr<Object>> objects_;
    std::mutex mutex_;
    std::string active_;
    std::set<std::string> locked_;
    std::vector<std::string> calls_;
    // Last: stops answering before the rest is gone.
    FakeBusService service_;
};

}  // namespace quorvane::test
