/*
 * Publishes a seat, a manager and the given sessions on a bus, and answers property reads and
 * method calls from the service's thread. Each bus object carries a pointer back to the fake,
 * through which the callbacks reach the active session, the set of locked sessions and the list of
 * calls. Those three are shared with the test's thread and guarded by one mutex. The object list
 * has no lock: it is filled before the thread starts and stays unchanged while it runs.
 */
#include "support/systemd/fake_logind.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace quorvane::test {

// The user data of one bus object. The seat and the manager have one too, with an empty session,
// so their callbacks can find the owner.
struct FakeLogind::Object {
    FakeLogind* owner = nullptr;
    FakeSession session;  // for session objects
    std::string path;
};

namespace {

// ID "3" gives "/org/freedesktop/login1/session/_3". Registration and replies both build paths
// here, so a path handed to a client leads to the object that was added.
std::string session_path(const std::string& id) {
    return "/org/freedesktop/login1/session/_" + id;
}

// Declared ahead because the tables below need its address, while its body needs the access struct
// that follows them.
int get_active(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
               sd_bus_error*);
int get_session_string(sd_bus*, const char*, const char*, const char* property,
                       sd_bus_message* reply, void* data, sd_bus_error*) {
    const auto* object = static_cast<FakeLogind::Object*>(data);
    const FakeSession& s = object->session;
    // One getter serves three properties. Whatever is neither Id nor Class yields the display, so
    // a further property using this getter needs a branch of its own.
    const std::string& value = std::strcmp(property, "Id") == 0      ? s.id
                               : std::strcmp(property, "Class") == 0 ? s.kind
                                                                     : s.display;
    return sd_bus_message_append(reply, "s", value.c_str());
}
int get_user(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
             sd_bus_error*) {
    const auto* object = static_cast<FakeLogind::Object*>(data);
    // User 1000 is answered as the pair 1000 and "/org/freedesktop/login1/user/_1000". No object
    // is added at that path.
    const std::string user_path =
        "/org/freedesktop/login1/user/_" + std::to_string(object->session.user);
    return sd_bus_message_append(reply, "(uo)", uint32_t(object->session.user), user_path.c_str());
}
int get_leader(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
               sd_bus_error*) {
    const auto* object = static_cast<FakeLogind::Object*>(data);
    return sd_bus_message_append(reply, "u", object->session.leader);
}
int get_locked_hint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                    void* data, sd_bus_error*);
int lock_session(sd_bus_message* call, void* data, sd_bus_error*);
int lock_own(sd_bus_message* call, void* data, sd_bus_error*);
int session_by_pid(sd_bus_message* call, void* data, sd_bus_error* error);
int schedule_shutdown(sd_bus_message* call, void* data, sd_bus_error*);

// ActiveSession and LockedHint carry no constant flag, unlike the other session properties,
// because their values change while the fake runs.
const sd_bus_vtable kSeatVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveSession", "(so)", get_active, 0, 0),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", get_session_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Class", "s", get_session_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Display", "s", get_session_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("User", "(uo)", get_user, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Leader", "u", get_leader, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("LockedHint", "b", get_locked_hint, 0, 0),
    SD_BUS_METHOD("Lock", "", "", lock_own, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LockSession", "s", "", lock_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", session_by_pid, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ScheduleShutdown", "st", "", schedule_shutdown, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

// Friends in all but name: the callbacks reach the fake's state through these.
struct FakeLogindAccess {
    static std::string active(FakeLogind& fake) {
        std::lock_guard lock(fake.mutex_);
        return fake.active_;
    }
    static const FakeSession* led_by(FakeLogind& fake, uint32_t pid) {
        // The seat and manager objects have an empty ID and leader 0, so without the ID check a
        // query for process 0 would match them. The returned pointer stays valid as long as the
        // fake does.
        for (const auto& object : fake.objects_) {
            if (!object->session.id.empty() && object->session.leader == pid) {
                return &object->session;
            }
        }
        return nullptr;
    }
    static bool locked(FakeLogind& fake, const std::string& id) {
        std::lock_guard lock(fake.mutex_);
        return fake.locked_.contains(id);
    }
    static void lock(FakeLogind& fake, const std::string& id) {
        std::lock_guard lock(fake.mutex_);
        fake.locked_.insert(id);
    }
    static void record(FakeLogind& fake, std::string call) {
        std::lock_guard lock(fake.mutex_);
        fake.calls_.push_back(std::move(call));
    }
};

namespace {

int get_active(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
               sd_bus_error*) {
    auto* object = static_cast<FakeLogind::Object*>(data);
    const std::string id = FakeLogindAccess::active(*object->owner);
    // The reply needs a valid object path even when no session is active, and "/" fills that place
    // beside the empty ID.
    const std::string path = id.empty() ? "/" : session_path(id);
    return sd_bus_message_append(reply, "(so)", id.c_str(), path.c_str());
}

// Only records the request: the session's LockedHint stays as it was, and the ID is not checked
// against the known sessions. The text read from the message belongs to the message, so the record
// makes its own copy.
int lock_session(sd_bus_message* call, void* data, sd_bus_error*) {
    const char* id = nullptr;
    if (int r = sd_bus_message_read(call, "s", &id); r < 0) {
        return r;
    }
    FakeLogindAccess::record(*static_cast<FakeLogind::Object*>(data)->owner,
                             std::string("LockSession ") + id);
    return sd_bus_reply_method_return(call, "");
}

int get_locked_hint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                    void* data, sd_bus_error*) {
    const auto* object = static_cast<FakeLogind::Object*>(data);
    const int locked = FakeLogindAccess::locked(*object->owner, object->session.id) ? 1 : 0;
    return sd_bus_message_append(reply, "b", locked);
}

int lock_own(sd_bus_message* call, void* data, sd_bus_error*) {
    const auto* object = static_cast<FakeLogind::Object*>(data);
    FakeLogindAccess::record(*object->owner, "Lock " + object->session.id);
    // Without a locker the call is still recorded and answered, but LockedHint stays false. This
    // lets a test see a lock that was asked for and did not take effect.
    if (object->session.locker) {
        FakeLogindAccess::lock(*object->owner, object->session.id);
    }
    return sd_bus_reply_method_return(call, "");
}

// Matches the leader process alone; a child of the leader gets the same error as an unknown
// process.
int session_by_pid(sd_bus_message* call, void* data, sd_bus_error* error) {
    uint32_t pid = 0;
    if (int r = sd_bus_message_read(call, "u", &pid); r < 0) {
        return r;
    }
    const FakeSession* session =
        FakeLogindAccess::led_by(*static_cast<FakeLogind::Object*>(data)->owner, pid);
    if (session == nullptr) {
        return sd_bus_error_setf(error, "org.freedesktop.login1.NoSessionForPID",
                                 "PID %u does not belong to any known session", pid);
    }
    return sd_bus_reply_method_return(call, "o", session_path(session->id).c_str());
}

// The time has to be read to match the signature but is left out of the record: type "poweroff" is
// kept as "ScheduleShutdown poweroff".
int schedule_shutdown(sd_bus_message* call, void* data, sd_bus_error*) {
    const char* type = nullptr;
    uint64_t at = 0;
    if (int r = sd_bus_message_read(call, "st", &type, &at); r < 0) {
        return r;
    }
    FakeLogindAccess::record(*static_cast<FakeLogind::Object*>(data)->owner,
                             std::string("ScheduleShutdown ") + type);
    return sd_bus_reply_method_return(call, "");
}

}  // namespace

FakeLogind::FakeLogind(const std::string& bus_address, std::vector<FakeSession> sessions)
    : service_(bus_address) {
    sd_bus* bus = service_.bus();
    if (bus == nullptr) {
        return;
    }
    auto add = [&](const std::string& path, const char* interface, const sd_bus_vtable* vtable,
                   FakeSession session) {
        // sd-bus keeps the raw pointer as user data. Holding the object by unique_ptr keeps its
        // address fixed when the list grows.
        auto object = std::make_unique<Object>(Object{this, std::move(session), path});
        sd_bus_slot* slot = nullptr;
        const int r = sd_bus_add_object_vtable(bus, &slot, object->path.c_str(), interface, vtable,
                                               object.get());
        service_.keep(slot);
        objects_.push_back(std::move(object));
        return r >= 0;
    };
    // After the first failure the chain of conditions adds nothing more.
    bool added =
        add("/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat", kSeatVtable, {});
    added = added &&
            add("/org/freedesktop/login1", "org.freedesktop.login1.Manager", kManagerVtable, {});
    for (auto& session : sessions) {
        added = added && add(session_path(session.id), "org.freedesktop.login1.Session",
                             kSessionVtable, session);
    }
    // The name is requested after all objects exist, so a client that sees it finds them in place.
    // On failure the thread is not started, and ok() reports false.
    if (!added || sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
        return;
    }
    service_.start();
}

FakeLogind::~FakeLogind() = default;

// The ID is not checked against the sessions, and no change signal is sent; a client sees the new
// value when it next reads ActiveSession.
void FakeLogind::activate(const std::string& id) {
    std::lock_guard lock(mutex_);
    active_ = id;
}

std::vector<std::string> FakeLogind::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace quorvane::test
