/*
 * Imitates a gamepad bus whose whole behaviour lies in a state shared by the bus and the devices
 * it opens. Device calls return 0 or an errno value, and an error set in the state comes before
 * any other check. What is plugged in belongs to the state and not to a device, so it outlasts the
 * device that plugged it.
 */
#include "support/os/gamepad_fake_bus.h"

#include <cerrno>

namespace quorvane::os {
namespace {

class FakeGamepadDevice final : public GamepadBusDevice {
  public:
    FakeGamepadDevice(std::shared_ptr<FakeGamepadBusState> state, std::string path)
        : state_(std::move(state)), path_(std::move(path)) {
        // The count rises here and falls in the destructor, so a test can tell whether each opened
        // device was released.
        ++state_->open_devices;
    }
    ~FakeGamepadDevice() override { --state_->open_devices; }

    int check_version() override { return state_->wrong_version.contains(path_) ? EPROTO : 0; }

    // Attempts are counted before any check, refused ones included. A serial is busy if it is
    // listed as taken or already plugged in, so plugging the same one twice gives EADDRINUSE.
    int plug_in(const GamepadTarget& target) override {
        ++state_->plug_attempts;
        if (state_->plug_error != 0) {
            return state_->plug_error;
        }
        if (state_->taken_serials.contains(target.serial) ||
            state_->plugged.contains(target.serial)) {
            return EADDRINUSE;
        }
        state_->plugged[target.serial] = target;
        return 0;
    }

    int wait_ready(uint32_t serial) override {
        if (state_->ready_error != 0) {
            return state_->ready_error;
        }
        return state_->plugged.contains(serial) ? 0 : ENODEV;
    }

    int unplug(uint32_t serial) override {
        if (state_->unplug_error != 0) {
            return state_->unplug_error;
        }
        // Only a serial that was really removed is recorded, so unplugging twice gives ENODEV and
        // one entry.
        if (state_->plugged.erase(serial) == 0) {
            return ENODEV;
        }
        state_->unplugged.push_back(serial);
        return 0;
    }

    int submit_report(uint32_t serial, const XusbReport& report) override {
        if (state_->report_error != 0) {
            return state_->report_error;
        }
        if (!state_->plugged.contains(serial)) {
            return ENODEV;
        }
        // Accepted reports are kept in order of arrival, each with its serial.
        state_->reports.emplace_back(serial, report);
        return 0;
    }

  private:
    std::shared_ptr<FakeGamepadBusState> state_;
    std::string path_;
};

}  // namespace

std::expected<std::vector<std::string>, int> FakeGamepadBus::list_interfaces() {
    if (state_->list_error != 0) {
        return std::unexpected(state_->list_error);
    }
    return state_->interfaces;
}

std::expected<std::unique_ptr<GamepadBusDevice>, int> FakeGamepadBus::open(
    const std::string& path) {
    // Only the listed errors stop an opening; a path is not compared with the interface list.
    if (auto it = state_->open_errors.find(path); it != state_->open_errors.end()) {
        return std::unexpected(it->second);
    }
    return std::make_unique<FakeGamepadDevice>(state_, path);
}

}  // namespace quorvane::os
