// A viewer's game controller, presented to this machine as a virtual Xbox 360 pad on the
// virtual-pad bus. Each session has at most one, made when the first state with anything
// pressed or moved arrives and removed when the session ends.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "desktop/gamepad/gamepad_error.h"
#include "os/gamepad_bus.h"
#include "proto/session_records.h"

namespace quorvane::gamepad {

using quorvane::proto::GamepadState;

// An Xbox 360 controller.
inline constexpr uint16_t kGamepadVendorId = 0x045E;
inline constexpr uint16_t kGamepadProductId = 0x028E;
inline constexpr uint32_t kLastGamepadSerial = 0xFFFE;
// The guide button (0x0400) and the unused bit 0x0800 never reach the bus.
inline constexpr uint16_t kReportButtonMask = 0xF3FF;

inline constexpr const char* kGamepadDriverHint =
    "Для виртуального геймпада на этом ПК нужны модуль ядра uinput и доступ к /dev/uinput. "
    "Включите их на управляемом ПК; клавиатура и мышь работают без них";
inline constexpr const char* kGamepadPlugInFailed = "Не удалось подключить виртуальный геймпад";

class VirtualGamepad {
  public:
    explicit VirtualGamepad(std::unique_ptr<os::GamepadBusDevice> device)
        : device_(std::move(device)) {}
    // A neutral report, then the unplug; errors are ignored.
    ~VirtualGamepad();
    VirtualGamepad(const VirtualGamepad&) = delete;
    VirtualGamepad& operator=(const VirtualGamepad&) = delete;

    uint32_t serial() const { return serial_; }
    uint16_t vendor_id() const { return kGamepadVendorId; }
    uint16_t product_id() const { return kGamepadProductId; }

    // Unplugs and closes without the farewell report (a pad that never became ready).
    void discard();

  private:
    friend Status plug_in_gamepad(VirtualGamepad& pad);
    friend Status wait_gamepad_ready(VirtualGamepad& pad);
    friend Status unplug_gamepad(VirtualGamepad& pad);
    friend Status submit_gamepad_report(VirtualGamepad& pad, const os::XusbReport& report);

    std::unique_ptr<os::GamepadBusDevice> device_;
    uint32_t serial_ = 0;  // 0 while not plugged in
};

Status plug_in_gamepad(VirtualGamepad& pad);
Status wait_gamepad_ready(VirtualGamepad& pad);
Status unplug_gamepad(VirtualGamepad& pad);
Status submit_gamepad_report(VirtualGamepad& pad, const os::XusbReport& report);

bool is_neutral(const GamepadState& state);
os::XusbReport xusb_report_from(const GamepadState& state);

// Hands one state of the viewer's controller to the session's pad, making the pad first when
// the state is not neutral and there is none. A failed creation leaves no pad, so the next
// state tries again.
Status apply_gamepad_state(os::GamepadBus& bus, std::unique_ptr<VirtualGamepad>& slot,
                           const GamepadState& state);

}  // namespace quorvane::gamepad
