/*
 * Plays a service manager over a map of unit states: stops, starts and resets move a unit between
 * states, and a stop finishes only as unit_state() is polled. Every call but that poll is logged
 * before a scripted failure is applied, so refused requests show up in the log too. Reload, enable
 * and disable only log and succeed.
 */
#include "support/os/service_manager_fake.h"

namespace quorvane::test {

Result<std::string> FakeServiceManager::unit_state(const std::string& unit) {
    auto found = states.find(unit);
    if (found == states.end()) {
        return std::string();
    }
    if (found->second == "deactivating") {
        // With slow_stop_polls at 2, two polls answer deactivating and the third settles the unit
        // as inactive.
        if (slow_stop_polls > 0) {
            --slow_stop_polls;
            return std::string("deactivating");
        }
        found->second = "inactive";
    }
    return found->second;
}

Status FakeServiceManager::stop_unit(const std::string& unit) {
    calls.push_back("stop " + unit);
    if (failing_stops > 0) {
        --failing_stops;
        return fail("Access denied (org.freedesktop.DBus.Error.AccessDenied)");
    }
    if (on_stop) {
        on_stop();
    }
    states[unit] = "deactivating";
    return {};
}

Status FakeServiceManager::start_unit(const std::string& unit) {
    calls.push_back("start " + unit);
    if (start_limit_hit_) {
        return fail("Start request repeated too quickly (org.freedesktop.systemd1.StartLimitHit)");
    }
    // A start refused by the limit returns above, so on_start does not run for it.
    if (on_start) {
        on_start();
    }
    if (failing_starts > 0) {
        --failing_starts;
        states[unit] = "failed";
        // Only a failed start sets the limit, and only reset_failed() lifts it.
        start_limit_hit_ = enforce_start_limit;
        return fail("Unit failed (org.freedesktop.systemd1.UnitFailed)");
    }
    states[unit] = "active";
    return {};
}

Status FakeServiceManager::reset_failed(const std::string& unit) {
    calls.push_back("reset-failed " + unit);
    start_limit_hit_ = false;
    if (auto found = states.find(unit); found != states.end() && found->second == "failed") {
        found->second = "inactive";
    }
    return {};
}

Status FakeServiceManager::reload() {
    calls.push_back("reload");
    return {};
}

Status FakeServiceManager::enable_unit(const std::string& unit) {
    calls.push_back("enable " + unit);
    return {};
}

Status FakeServiceManager::disable_unit(const std::string& unit) {
    calls.push_back("disable " + unit);
    return {};
}

}  // namespace quorvane::test
