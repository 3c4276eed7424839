/*
 * Talks to logind over D-Bus to find the session in front of seat0, lock a session, schedule a
 * reboot and report service state to systemd. Callers get a LogindSessions object that owns one
 * bus connection and uses it for every call, while lock_own_session opens a connection of its own
 * and closes it on return. Session details are gathered in steps: the seat gives an object path,
 * and each property is then read from that path with a separate call. Failures come back as errors
 * carrying a "logind: ..." context, except for the X authority and the group, which are simply
 * left unset when they can't be found.
 */
#include "os/systemd/logind_sessions.h"

#include <pwd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "common/system_error.h"
#include "os/display_name.h"
#include "os/systemd/system_bus.h"
#include "os/systemd/systemd_library.h"

namespace quorvane::os {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// The seat is fixed, so active_session reports only what is in front of seat0, not sessions on
// other seats.
constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSeat = "org.freedesktop.login1.Seat";
constexpr const char* kSession = "org.freedesktop.login1.Session";

// Owns the error details sd-bus fills in during one call and frees them on every return path. text
// takes the negative errno that sd-bus returned: with no message set, text(-2) gives the system's
// text for errno 2.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
    std::string text(int code) const {
        if (error.message != nullptr) {
            return fmt::format("{} ({})", error.message, error.name != nullptr ? error.name : "");
        }
        return os_error_text(-code);
    }
};

// Holds one reference to a reply. Strings read from the reply point into its memory, so they are
// valid only while this object lives.
struct Message {
    sd_bus_message* message = nullptr;
    ~Message() { sd_bus_message_unref(message); }
};

// A text property of a session object.
Result<std::string> session_string(sd_bus* bus, const std::string& path, const char* name) {
    BusError error;
    char* value = nullptr;
    const int r = sd_bus_get_property_string(bus, kService, path.c_str(), kSession, name,
                                             &error.error, &value);
    if (r < 0) {
        return fail(Error(error.text(r)).context(fmt::format("logind: {}", name)));
    }
    std::string out = value != nullptr ? value : "";
    // sd-bus hands over a malloc'ed copy, so it is freed here once its text is in `out`.
    std::free(value);
    return out;
}

// The XAUTHORITY of a session's leader process, when it has one.
std::string leader_xauthority(uint32_t leader) {
    // A leader of 0 names no process, so there is no environment to read.
    if (leader == 0) {
        return {};
    }
    // The entries are separated by NUL bytes, hence the binary read of the whole file. If it can't
    // be opened, the text stays empty, the loop doesn't run and the result is empty.
    std::ifstream in(fmt::format("/proc/{}/environ", leader), std::ios::binary);
    const std::string environ((std::istreambuf_iterator<char>(in)), {});
    size_t start = 0;
    while (start < environ.size()) {
        size_t end = environ.find('\0', start);
        if (end == std::string::npos) {
            end = environ.size();
        }
        const std::string_view entry(environ.data() + start, end - start);
        if (entry.starts_with("XAUTHORITY=")) {
            return std::string(entry.substr(std::strlen("XAUTHORITY=")));
        }
        // Steps over the NUL. For "A=1\0XAUTHORITY=/x\0" the first entry ends at 3, the next
        // starts at 4, and "/x" is returned.
        start = end + 1;
    }
    return {};
}

// Owns the connection passed to it. The destructor sends what is still queued, closes the bus and
// drops the reference.
class LogindSessions final : public SessionManager {
  public:
    explicit LogindSessions(sd_bus* bus) : bus_(bus) {}
    ~LogindSessions() override { sd_bus_flush_close_unref(bus_); }

    Result<std::optional<ConsoleSession>> active_session() override {
        BusError error;
        Message reply;
        int r = sd_bus_get_property(bus_, kService, kSeatPath, kSeat, "ActiveSession", &error.error,
                                    &reply.message, "(so)");
        if (r < 0) {
            return fail(Error(error.text(r)).context("logind: активный сеанс"));
        }
        const char* id = nullptr;
        const char* path = nullptr;
        r = sd_bus_message_read(reply.message, "(so)", &id, &path);
        if (r < 0) {
            return fail(Error(os_error_text(-r)).context("logind: активный сеанс"));
        }
        // An empty id or the path "/" is how logind says that nobody is in front of the seat. That
        // is a normal answer, so it gives an empty optional and not an error.
        if (id == nullptr || id[0] == '\0' || path == nullptr || std::strcmp(path, "/") == 0) {
            return std::optional<ConsoleSession>{};
        }
        ConsoleSession session;
        session.id = id;
        const std::string object = path;
        // These are separate bus calls, not one snapshot: a session that ends between them makes
        // the whole call fail.
        session.kind = QV_TRY(string_property(object, "Class"));
        session.display = QV_TRY(string_property(object, "Display"));
        session.user = QV_TRY(user_property(object));
        const uint32_t leader = QV_TRY(u32_property(object, "Leader"));
        session.xauthority = leader_xauthority(leader);
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        // getpwuid_r also returns 0 when the user has no entry, so `found` must be checked too.
        // Without an entry the group keeps its default. `found` points to `entry`, whose strings
        // lie in `buffer`, but only the number is kept.
        if (::getpwuid_r(session.user, &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr) {
            session.group = found->pw_gid;
        }
        return std::optional<ConsoleSession>(std::move(session));
    }

    Status lock_session(const std::string& id) override {
        BusError error;
        const int r = sd_bus_call_method(bus_, kService, kManagerPath, kManager, "LockSession",
                                         &error.error, nullptr, "s", id.c_str());
        if (r < 0) {
            return fail(Error(error.text(r)).context("logind: LockSession"));
        }
        return {};
    }

    Status schedule_reboot(unsigned delay_seconds) override {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // logind wants an absolute wall-clock time in microseconds. At 1000 s and 500000 ns with a
        // delay of 5, this is 1005 * 1000000 + 500 = 1005000500. The value must be 64 bits wide to
        // match the "t" in the signature below.
        const uint64_t at =
            (uint64_t(now.tv_sec) + delay_seconds) * 1000000 + uint64_t(now.tv_nsec) / 1000;
        BusError error;
        const int r = sd_bus_call_method(bus_, kService, kManagerPath, kManager, "ScheduleShutdown",
                                         &error.error, nullptr, "st", "reboot", at);
        if (r < 0) {
            return fail(Error(error.text(r)).context("logind: ScheduleShutdown"));
        }
        return {};
    }

  private:
    Result<std::string> string_property(const std::string& path, const char* name) {
        return session_string(bus_, path, name);
    }

    // Reads a fixed-size value straight into the variable, so the type letter 'u' and the
    // variable's 32 bits must agree.
    Result<uint32_t> u32_property(const std::string& path, const char* name) {
        BusError error;
        uint32_t value = 0;
        const int r = sd_bus_get_property_trivial(bus_, kService, path.c_str(), kSession, name,
                                                  &error.error, 'u', &value);
        if (r < 0) {
            return fail(Error(error.text(r)).context(fmt::format("logind: {}", name)));
        }
        return value;
    }

    // User is a pair of uid and object path, so it needs a full reply message and can't be read
    // like a plain number.
    Result<uid_t> user_property(const std::string& path) {
        BusError error;
        Message reply;
        int r = sd_bus_get_property(bus_, kService, path.c_str(), kSession, "User", &error.error,
                                    &reply.message, "(uo)");
        if (r < 0) {
            return fail(Error(error.text(r)).context("logind: User"));
        }
        uint32_t uid = 0;
        const char* object = nullptr;
        r = sd_bus_message_read(reply.message, "(uo)", &uid, &object);
        if (r < 0) {
            return fail(Error(os_error_text(-r)).context("logind: User"));
        }
        return static_cast<uid_t>(uid);
    }

    sd_bus* bus_;
};

}  // namespace

Result<std::unique_ptr<SessionManager>> open_logind_sessions(const std::string& bus_address) {
    sd_bus* bus = QV_TRY(open_system_bus(bus_address));
    return std::unique_ptr<SessionManager>(new LogindSessions(bus));
}

namespace {

Result<bool> locked_hint(sd_bus* bus, const char* path) {
    BusError error;
    // sd-bus writes a D-Bus boolean as an int; a C++ bool would be too small to receive it.
    int hint = 0;
    const int r = sd_bus_get_property_trivial(bus, kService, path, kSession, "LockedHint",
                                              &error.error, 'b', &hint);
    if (r < 0) {
        return fail(Error(error.text(r)).context("logind: LockedHint"));
    }
    return hint != 0;
}

}  // namespace

Result<OwnSessionLock> lock_own_session(const std::string& display,
                                        std::chrono::milliseconds confirm_wait,
                                        const std::string& bus_address, std::stop_token stop) {
    sd_bus* opened = QV_TRY(open_system_bus(bus_address));
    // Takes ownership at once, so every return below closes the connection.
    const std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(
        opened, &sd_bus_flush_close_unref);
    BusError error;
    Message reply;
    int r = sd_bus_call_method(bus.get(), kService, kManagerPath, kManager, "GetSessionByPID",
                               &error.error, &reply.message, "u", uint32_t(::getpid()));
    if (r < 0) {
        return fail(Error(error.text(r)).context("logind: сеанс этого процесса"));
    }
    const char* found = nullptr;
    r = sd_bus_message_read(reply.message, "o", &found);
    if (r < 0 || found == nullptr) {
        return fail(Error(os_error_text(-r)).context("logind: сеанс этого процесса"));
    }
    const std::string path = found;
    const std::string session_display = QV_TRY(session_string(bus.get(), path, "Display"));
    // Compared before Lock is called, because nothing here takes a lock back.
    if (!same_display(session_display, display)) {
        return OwnSessionLock::OtherDisplay;
    }
    BusError lock_error;
    r = sd_bus_call_method(bus.get(), kService, path.c_str(), kSession, "Lock", &lock_error.error,
                           nullptr, "");
    if (r < 0) {
        return fail(Error(lock_error.text(r)).context("logind: Lock"));
    }
    // logind only passes the lock on to whatever locks the screen; the locker sets the hint
    // once the screen is locked. A session already locked counts as locked.
    const auto deadline = std::chrono::steady_clock::now() + confirm_wait;
    // The hint is read before the deadline is checked, so even a wait of 0 gets one look. With
    // 1500 ms and a look every 50 ms there are at most about 30 sleeps. The deadline also comes
    // before the stop request: once time is up, the result is Unconfirmed even if a stop was
    // asked.
    for (;;) {
        if (QV_TRY(locked_hint(bus.get(), path.c_str()))) {
            return OwnSessionLock::Locked;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return OwnSessionLock::Unconfirmed;
        }
        if (stop.stop_requested()) {
            return fail(Error("ожидание блокировки оставлено", ErrorKind::Cancelled));
        }
        std::this_thread::sleep_for(kLockConfirmLook);
    }
}

// Without libsystemd there is no systemd to tell.
void notify_service_ready() {
    // The library must be loaded before sd_notify is called. The 0 keeps the notification socket
    // in the environment, so the later stopping note can still be sent.
    if (load_libsystemd()) {
        sd_notify(0, "READY=1");
    }
}

void notify_service_stopping() {
    if (load_libsystemd()) {
        sd_notify(0, "STOPPING=1");
    }
}

}  // namespace quorvane::os
