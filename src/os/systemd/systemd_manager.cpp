/*
 * Controls systemd units through blocking method calls on one sd-bus connection, which the manager
 * object owns and closes. Methods whose arguments are plain values go through sd_bus_call_method,
 * while those that take a list of unit files build their message step by step. Each call gets a
 * fresh error holder, and a negative result is turned into an Error that names the failed method.
 * Starting a unit queues a job and then polls the unit's state until it settles or the limit is
 * reached.
 */
#include "os/systemd/systemd_manager.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "common/system_error.h"
#include "os/systemd/system_bus.h"

namespace quorvane::os {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr auto kStartLimit = 30s;
constexpr auto kStartPoll = 100ms;

// Owns the strings sd-bus may put into the error. It has to start as SD_BUS_ERROR_NULL, because
// sd-bus refuses an error that is already set, and it must not be copied, or two destructors would
// free the same strings.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
    bool is(const char* name) const { return sd_bus_error_has_name(&error, name); }
    Error to_error(int code, std::string_view context) const {
        // The peer's own message is preferred; without one, the negative errno in `code` is
        // negated to get the system's text for it.
        std::string text =
            error.message != nullptr
                ? fmt::format("{} ({})", error.message, error.name != nullptr ? error.name : "")
                : os_error_text(-code);
        return Error(std::move(text)).context(fmt::format("systemd: {}", context));
    }
};

// Releases its message reference on every way out of a method; unref accepts null, so a message
// that was never created needs no check.
struct Message {
    sd_bus_message* message = nullptr;
    ~Message() { sd_bus_message_unref(message); }
};

class SystemdManager final : public ServiceManager {
  public:
    explicit SystemdManager(sd_bus* bus) : bus_(bus) {}
    ~SystemdManager() override { sd_bus_flush_close_unref(bus_); }

    // Takes two steps: GetUnit turns the unit name into an object path, then ActiveState is read
    // from that object. A unit systemd has not loaded gives an empty string rather than an error.
    Result<std::string> unit_state(const std::string& unit) override {
        BusError error;
        Message reply;
        int r = sd_bus_call_method(bus_, kService, kPath, kManager, "GetUnit", &error.error,
                                   &reply.message, "s", unit.c_str());
        if (r < 0) {
            if (error.is("org.freedesktop.systemd1.NoSuchUnit")) {
                return std::string();
            }
            return fail(error.to_error(r, "GetUnit"));
        }
        // `path` will point into `reply`, which therefore has to stay alive until the property has
        // been read.
        const char* path = nullptr;
        if (r = sd_bus_message_read(reply.message, "o", &path); r < 0) {
            return fail(Error(os_error_text(-r)).context("systemd: GetUnit"));
        }
        BusError property_error;
        char* state = nullptr;
        r = sd_bus_get_property_string(bus_, kService, path, kUnit, "ActiveState",
                                       &property_error.error, &state);
        if (r < 0) {
            return fail(property_error.to_error(r, "ActiveState"));
        }
        // sd-bus allocates the property string with malloc and leaves it to the caller, so it is
        // copied and then freed.
        std::string out = state;
        std::free(state);
        return out;
    }

    // Returns once the stop job is queued; the unit may still be running then.
    Status stop_unit(const std::string& unit) override { return job("StopUnit", unit); }

    Status start_unit(const std::string& unit) override {
        QV_TRY(job("StartUnit", unit));
        // The job only says that the start was queued: wait for the unit to be up or down.
        for (auto waited = 0ms; waited < kStartLimit; waited += kStartPoll) {
            // States other than those tested below, such as "activating" or the empty string of an
            // unloaded unit, lead to another poll.
            const std::string state = QV_TRY(unit_state(unit));
            if (state == "active") {
                return {};
            }
            if (state == "failed" || state == "inactive") {
                return failf("systemd: {} — {}", unit, state);
            }
            // 30 s in steps of 100 ms gives at most 300 polls; the time spent in the bus calls is
            // not counted.
            std::this_thread::sleep_for(kStartPoll);
        }
        return failf("systemd: {} не запустилась за 30 секунд", unit);
    }

    // An unloaded unit is a failure here, unlike in unit_state, which treats NoSuchUnit as an
    // answer.
    Status reset_failed(const std::string& unit) override {
        BusError error;
        const int r = sd_bus_call_method(bus_, kService, kPath, kManager, "ResetFailedUnit",
                                         &error.error, nullptr, "s", unit.c_str());
        if (r < 0) {
            return fail(error.to_error(r, "ResetFailedUnit"));
        }
        return {};
    }

    Status reload() override {
        BusError error;
        const int r = sd_bus_call_method(bus_, kService, kPath, kManager, "Reload", &error.error,
                                         nullptr, "");
        if (r < 0) {
            return fail(error.to_error(r, "Reload"));
        }
        return {};
    }

    Status enable_unit(const std::string& unit) override {
        BusError error;
        Message call;
        // Each step runs only if the one before it succeeded, so the first failure reaches the
        // single check at the end with its code in `r`.
        int r = sd_bus_message_new_method_call(bus_, &call.message, kService, kPath, kManager,
                                               "EnableUnitFiles");
        if (r >= 0) {
            // The list must end with a null pointer, which is how sd-bus finds its length.
            const char* files[] = {unit.c_str(), nullptr};
            r = sd_bus_message_append_strv(call.message, const_cast<char**>(files));
        }
        if (r >= 0) {
            // The two flags are runtime = false, so the links survive a reboot, and force = true,
            // so conflicting links are replaced.
            r = sd_bus_message_append(call.message, "bb", 0, 1);
        }
        if (r >= 0) {
            // A timeout of 0 selects sd-bus's default.
            r = sd_bus_call(bus_, call.message, 0, &error.error, nullptr);
        }
        if (r < 0) {
            return fail(error.to_error(r, "EnableUnitFiles"));
        }
        return {};
    }

    Status disable_unit(const std::string& unit) override {
        BusError error;
        Message call;
        int r = sd_bus_message_new_method_call(bus_, &call.message, kService, kPath, kManager,
                                               "DisableUnitFiles");
        if (r >= 0) {
            const char* files[] = {unit.c_str(), nullptr};
            r = sd_bus_message_append_strv(call.message, const_cast<char**>(files));
        }
        if (r >= 0) {
            // runtime = false removes the persistent links, the kind enable_unit makes.
            r = sd_bus_message_append(call.message, "b", 0);
        }
        if (r >= 0) {
            r = sd_bus_call(bus_, call.message, 0, &error.error, nullptr);
        }
        if (r < 0) {
            return fail(error.to_error(r, "DisableUnitFiles"));
        }
        return {};
    }

  private:
    // The mode "replace" lets the new job displace a conflicting queued one. The returned job path
    // is dropped, so callers cannot follow the job itself.
    Status job(const char* method, const std::string& unit) {
        BusError error;
        const int r = sd_bus_call_method(bus_, kService, kPath, kManager, method, &error.error,
                                         nullptr, "ss", unit.c_str(), "replace");
        if (r < 0) {
            return fail(error.to_error(r, method));
        }
        return {};
    }

    sd_bus* bus_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> open_systemd_manager(const std::string& bus_address) {
    // On success the connection passes to the manager, whose destructor flushes, closes and
    // releases it.
    sd_bus* bus = QV_TRY(open_system_bus(bus_address));
    return std::unique_ptr<ServiceManager>(new SystemdManager(bus));
}

}  // namespace quorvane::os
