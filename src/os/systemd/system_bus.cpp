/*
 * Opens D-Bus connections that the caller then owns, loading libsystemd before the first sd-bus
 * call. An address selects a particular bus; an empty one means the standard system bus.
 */
#include "os/systemd/system_bus.h"

#include <systemd/sd-bus.h>

#include "common/system_error.h"
#include "os/systemd/systemd_library.h"

namespace quorvane::os {

Result<sd_bus*> open_system_bus(const std::string& bus_address) {
    QV_TRY_CTX(load_libsystemd(), "системная шина D-Bus");
    sd_bus* bus = nullptr;
    int r = 0;
    if (bus_address.empty()) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) {
            r = sd_bus_set_address(bus, bus_address.c_str());
        }
        if (r >= 0) {
            // Makes sd-bus introduce itself to a bus daemon; without it the address would be
            // treated as a direct peer.
            r = sd_bus_set_bus_client(bus, 1);
        }
        if (r >= 0) {
            r = sd_bus_start(bus);
        }
    }
    if (r < 0) {
        // Releases a half-configured connection; null is accepted.
        sd_bus_unref(bus);
        return fail(Error(os_error_text(-r)).context("системная шина D-Bus"));
    }
    return bus;
}

Result<sd_bus*> open_session_bus() {
    QV_TRY_CTX(load_libsystemd(), "сеансовая шина D-Bus");
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_user(&bus); r < 0) {
        return fail(Error(os_error_text(-r)).context("сеансовая шина D-Bus"));
    }
    return bus;
}

}  // namespace quorvane::os
