// One connection of a fake D-Bus service: the objects and matches added on it are kept until
// it ends, and once started a thread of its own answers the calls. Declared as its owner's
// last member, it stops answering before anything the callbacks touch is gone.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;
struct sd_bus_slot;

namespace quorvane::test {

// A started client connection to the bus at `address`, or null.
sd_bus* connect_bus_client(const std::string& address);

class FakeBusService {
  public:
    explicit FakeBusService(const std::string& bus_address);
    ~FakeBusService();
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    // The connection; null when the bus could not be reached.
    sd_bus* bus() const { return bus_; }
    // Keeps `slot` (may be null) until the service ends.
    void keep(sd_bus_slot* slot) { slots_.push_back(slot); }
    // Answers calls on a thread of its own until the service ends.
    void start();
    bool started() const { return thread_.joinable(); }

  private:
    void serve();

    sd_bus* bus_ = nullptr;
    std::vector<sd_bus_slot*> slots_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quorvane::test
