/*
 * Opens a bus connection and processes its messages on a thread until told to stop. Objects and
 * matches are to be added before the start, since the thread then uses the connection.
 */
#include "support/systemd/fake_bus_service.h"

#include <systemd/sd-bus.h>

namespace quorvane::test {

sd_bus* connect_bus_client(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

FakeBusService::FakeBusService(const std::string& bus_address)
    : bus_(connect_bus_client(bus_address)) {}

FakeBusService::~FakeBusService() {
    // The thread must be gone before the slots and the connection it uses are released.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    for (sd_bus_slot* slot : slots_) {
        sd_bus_slot_unref(slot);
    }
    sd_bus_flush_close_unref(bus_);
}

void FakeBusService::start() {
    thread_ = std::thread([this] { serve(); });
}

void FakeBusService::serve() {
    while (!stop_) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            return;
        }
        if (r == 0) {
            // Microseconds: an idle thread notices the stop flag within about 50 ms.
            sd_bus_wait(bus_, 50000);
        }
    }
}

}  // namespace quorvane::test
