/*
 * Answers a small part of systemd's bus interface from a map of unit names to states. Each method
 * callback reads its arguments and passes them to FakeSystemd::handle, which records the call,
 * changes the state and says whether the unit is known; the callback then turns that into a reply
 * or a NoSuchUnit error. Reads of ActiveState go through state_of instead and leave no record. The
 * map, the call list and the count of starts still to fail share one mutex, so a test can use them
 * while callbacks run.
 */
#include "support/systemd/fake_systemd.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace quorvane::test {
namespace {

// sd-bus escapes the characters that an object path may not hold, so "a.service" ends in
// "/a_2eservice". The encoded string belongs to the caller and is freed here; a failed encoding
// gives an empty string.
std::string unit_path(const std::string& unit) {
    char* escaped = nullptr;
    sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &escaped);
    std::string out = escaped != nullptr ? escaped : "";
    std::free(escaped);
    return out;
}

// Shared by StartUnit and StopUnit, whose arguments and reply have the same form. The state has
// already changed when the job path goes out, and the path is the same for each call. A start that
// was made to fail still gets a normal job reply: the caller learns of it by reading ActiveState.
int reply_job(sd_bus_message* call, void* data, sd_bus_error* error, const char* name) {
    const char* unit = nullptr;
    const char* mode = nullptr;
    if (int r = sd_bus_message_read(call, "ss", &unit, &mode); r < 0) {
        return r;
    }
    bool known = true;
    static_cast<FakeSystemd*>(data)->handle(name, unit, known);
    if (!known) {
        return sd_bus_error_set(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit not found.");
    }
    return sd_bus_reply_method_return(call, "o", "/org/freedesktop/systemd1/job/1");
}

int start_unit(sd_bus_message* call, void* data, sd_bus_error* error) {
    return reply_job(call, data, error, "StartUnit");
}
int stop_unit(sd_bus_message* call, void* data, sd_bus_error* error) {
    return reply_job(call, data, error, "StopUnit");
}

int get_unit(sd_bus_message* call, void* data, sd_bus_error* error) {
    const char* unit = nullptr;
    if (int r = sd_bus_message_read(call, "s", &unit); r < 0) {
        return r;
    }
    bool known = true;
    static_cast<FakeSystemd*>(data)->handle("GetUnit", unit, known);
    if (!known) {
        return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit",
                                 "Unit %s not loaded.", unit);
    }
    return sd_bus_reply_method_return(call, "o", unit_path(unit).c_str());
}

int reload(sd_bus_message* call, void* data, sd_bus_error*) {
    bool known = true;
    static_cast<FakeSystemd*>(data)->handle("Reload", "", known);
    return sd_bus_reply_method_return(call, "");
}

// Reads only the list of files; the two booleans that follow in the call have no effect here.
// sd-bus hands over both the array and its strings, so each string is freed after its use and the
// array last. The reply is built by hand because it holds an array: a false boolean, then a(sss)
// with a count of 0, an empty list of changes.
int enable_unit_files(sd_bus_message* call, void* data, sd_bus_error*) {
    char** files = nullptr;
    if (int r = sd_bus_message_read_strv(call, &files); r < 0) {
        return r;
    }
    for (char** file = files; file != nullptr && *file != nullptr; ++file) {
        bool known = true;
        static_cast<FakeSystemd*>(data)->handle("EnableUnitFiles", *file, known);
        std::free(*file);
    }
    std::free(files);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
        r = sd_bus_message_append(reply, "b", 0);
    }
    if (r >= 0) {
        r = sd_bus_message_append(reply, "a(sss)", 0);
    }
    if (r >= 0) {
        // With a null bus, sd-bus sends the message on the connection it was made for.
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
}

// The unit's name comes back out of the object path, the reverse of unit_path. A path that does
// not decode leaves `unit` null, which is looked up as an empty name; an unknown unit reads as an
// empty state and not as an error.
int get_active_state(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
                     void* data, sd_bus_error*) {
    char* unit = nullptr;
    sd_bus_path_decode(path, "/org/freedesktop/systemd1/unit", &unit);
    const std::string state = static_cast<FakeSystemd*>(data)->state_of(unit ? unit : "");
    std::free(unit);
    return sd_bus_message_append(reply, "s", state.c_str());
}

// The signatures must match what the callbacks read and append. The unprivileged flag keeps
// sd-bus's own access check from refusing callers that lack privileges.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetUnit", "s", "o", get_unit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", start_unit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", stop_unit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Reload", "", "", reload, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", enable_unit_files,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
// The offset of 0 makes sd-bus pass the registered pointer itself to the getter, which casts it
// back to FakeSystemd.
const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveState", "s", get_active_state, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeSystemd::FakeSystemd(const std::string& bus_address) : service_(bus_address) {
    sd_bus* bus = service_.bus();
    if (bus == nullptr) {
        return;
    }
    sd_bus_slot* manager = nullptr;
    sd_bus_slot* units = nullptr;
    // The unit objects are a fallback under the prefix, so units enabled later need no
    // registration of their own. Both are in place before the name is requested, so a client that
    // finds the name also finds the objects. Any failure returns before start().
    const bool added =
        sd_bus_add_object_vtable(bus, &manager, "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", kManagerVtable, this) >= 0 &&
        sd_bus_add_fallback_vtable(bus, &units, "/org/freedesktop/systemd1/unit",
                                   "org.freedesktop.systemd1.Unit", kUnitVtable, nullptr,
                                   this) >= 0;
    service_.keep(manager);
    service_.keep(units);
    if (!added || sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) < 0) {
        return;
    }
    service_.start();
}

// Sets `known` only for calls that look a unit up; for EnableUnitFiles and Reload it keeps the
// caller's value, hence the callers' initial true. The result is the unit's state after the call,
// or empty.
std::string FakeSystemd::handle(const std::string& call, const std::string& unit, bool& known) {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so a start of an unknown unit is in the list too, as "StartUnit
    // a.service". Reload has no unit and stands alone.
    if (call != "GetUnit") {
        calls_.push_back(unit.empty() ? call : call + " " + unit);
    }
    if (call == "EnableUnitFiles") {
        // Enabling a unit again keeps its present state: an active one stays active.
        states_.try_emplace(unit, "inactive");
        return {};
    }
    if (call == "Reload") {
        return {};
    }
    auto found = states_.find(unit);
    known = found != states_.end();
    if (!known) {
        return {};
    }
    if (call == "StartUnit") {
        // Only starts of known units use up the count. After fail_next_starts(2), two such starts
        // end as "failed" and the third as "active".
        if (failing_starts_ > 0) {
            --failing_starts_;
            found->second = "failed";
        } else {
            found->second = "active";
        }
    } else if (call == "StopUnit") {
        found->second = "inactive";
    }
    return found->second;
}

std::string FakeSystemd::state_of(const std::string& unit) {
    std::lock_guard lock(mutex_);
    auto found = states_.find(unit);
    return found == states_.end() ? "" : found->second;
}

void FakeSystemd::fail_next_starts(int count) {
    std::lock_guard lock(mutex_);
    failing_starts_ = count;
}

std::vector<std::string> FakeSystemd::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace quorvane::test
