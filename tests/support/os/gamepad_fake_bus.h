// A GamepadBus double for tests of the game-pad logic: scripted failures, and a record of
// what was plugged in, reported and unplugged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "os/gamepad_bus.h"

namespace quorvane::os {

struct FakeGamepadBusState {
    // Script.
    std::vector<std::string> interfaces = {"fake-bus"};
    int list_error = 0;
    std::map<std::string, int> open_errors;  // path -> errno
    std::set<std::string> wrong_version;     // paths whose version check fails
    std::set<uint32_t> taken_serials;        // serials other programs hold
    int plug_error = 0;                      // refuse every plug-in with this error
    int ready_error = 0;
    int report_error = 0;
    int unplug_error = 0;

    // Record.
    std::map<uint32_t, GamepadTarget> plugged;
    std::vector<std::pair<uint32_t, XusbReport>> reports;
    std::vector<uint32_t> unplugged;
    int plug_attempts = 0;
    int open_devices = 0;
};

class FakeGamepadBus final : public GamepadBus {
  public:
    explicit FakeGamepadBus(std::shared_ptr<FakeGamepadBusState> state)
        : state_(std::move(state)) {}
    std::expected<std::vector<std::string>, int> list_interfaces() override;
    std::expected<std::unique_ptr<GamepadBusDevice>, int> open(const std::string& path) override;

  private:
    std::shared_ptr<FakeGamepadBusState> state_;
};

}  // namespace quorvane::os
