// A service manager that keeps its units in memory: tests set a unit's state, make starts
// fail, and read the calls made.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "os/service_manager.h"

namespace quorvane::test {

class FakeServiceManager : public os::ServiceManager {
  public:
    Result<std::string> unit_state(const std::string& unit) override;
    Status stop_unit(const std::string& unit) override;
    Status start_unit(const std::string& unit) override;
    Status reset_failed(const std::string& unit) override;
    Status reload() override;
    Status enable_unit(const std::string& unit) override;
    Status disable_unit(const std::string& unit) override;

    std::map<std::string, std::string> states;
    // Starts that fail before one succeeds.
    int failing_starts = 0;
    // Like systemd's start limit: a start that fails leaves the unit restarting until it hits
    // its limit, and every later start is refused until its failed state is reset.
    bool enforce_start_limit = false;
    // Stops that fail (the unit keeps its state).
    int failing_stops = 0;
    // Polls of the state that still report the unit running after a stop.
    int slow_stop_polls = 0;
    std::vector<std::string> calls;
    // Called on every start, before it succeeds or fails (to look at the files it would run).
    std::function<void()> on_start;
    // Called on every stop that succeeds, as the unit ends (to act as its processes do then).
    std::function<void()> on_stop;

  private:
    bool start_limit_hit_ = false;
};

}  // namespace quorvane::test
