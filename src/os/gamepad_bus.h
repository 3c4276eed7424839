// The virtual game-pad bus: the host presents a viewer's controller to this machine as an
// Xbox 360 pad. The real bus is uinput; tests use a fake. Requests give 0 or an errno value.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::os {

// The Xbox 360 report: buttons in the XInput layout, triggers 0..255, sticks with positive y
// pointing up.
struct XusbReport {
    uint16_t buttons = 0;
    uint8_t left_trigger = 0;
    uint8_t right_trigger = 0;
    int16_t left_x = 0;
    int16_t left_y = 0;
    int16_t right_x = 0;
    int16_t right_y = 0;
    bool operator==(const XusbReport&) const = default;
};

// What is plugged into the bus: a serial number (1 to 65534) and the USB identity.
struct GamepadTarget {
    uint32_t serial = 0;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    bool operator==(const GamepadTarget&) const = default;
};

// The name the pad shows under, as the Linux Xbox 360 driver names that controller.
inline constexpr const char* kGamepadName = "Microsoft X-Box 360 pad";

// One open handle of the bus, carrying one target.
class GamepadBusDevice {
  public:
    virtual ~GamepadBusDevice() = default;
    // 0 when the bus speaks the version this client needs.
    virtual int check_version() = 0;
    // 0 when the bus took the target under its serial number.
    virtual int plug_in(const GamepadTarget& target) = 0;
    virtual int wait_ready(uint32_t serial) = 0;
    virtual int unplug(uint32_t serial) = 0;
    // ENODEV when the target is gone.
    virtual int submit_report(uint32_t serial, const XusbReport& report) = 0;
};

class GamepadBus {
  public:
    virtual ~GamepadBus() = default;
    // The device nodes of the bus that are present.
    virtual std::expected<std::vector<std::string>, int> list_interfaces() = 0;
    virtual std::expected<std::unique_ptr<GamepadBusDevice>, int> open(const std::string& path) = 0;
};

// The uinput bus on the given device nodes.
std::unique_ptr<GamepadBus> uinput_gamepad_bus(std::vector<std::string> nodes = {
                                                   "/dev/uinput", "/dev/input/uinput"});

// One event a report becomes on an evdev device.
struct GamepadInputEvent {
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;
    bool operator==(const GamepadInputEvent&) const = default;
};

// The evdev events of a report, in the layout of the Linux Xbox 360 driver (d-pad as the hat
// axes, y axes pointing down), ending with a SYN_REPORT.
std::vector<GamepadInputEvent> gamepad_events_for_report(const XusbReport& report);

}  // namespace quorvane::os
