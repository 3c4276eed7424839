// A stand-in for the systemd manager on a private bus: GetUnit, StartUnit, StopUnit, Reload
// and EnableUnitFiles on org.freedesktop.systemd1, with unit objects that carry ActiveState.
// Units become known when they are enabled; tests make starts fail and read the calls.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/systemd/fake_bus_service.h"

namespace quorvane::test {

class FakeSystemd {
  public:
    explicit FakeSystemd(const std::string& bus_address);
    FakeSystemd(const FakeSystemd&) = delete;
    FakeSystemd& operator=(const FakeSystemd&) = delete;

    bool ok() const { return service_.started(); }
    void fail_next_starts(int count);
    std::vector<std::string> calls();

    // For the callbacks.
    std::string handle(const std::string& call, const std::string& unit, bool& known);
    std::string state_of(const std::string& unit);

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> states_;
    int failing_starts_ = 0;
    std::vector<std::string> calls_;
    // Last: stops answering before the rest is gone.
    FakeBusService service_;
};

}  // namespace quorvane::test
