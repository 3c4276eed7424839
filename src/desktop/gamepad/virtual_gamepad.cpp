/*
 * Turns controller states into reports on a virtual pad that is created on demand.
 * apply_gamepad_state drives the rest: with an empty slot it opens the bus, plugs in, waits until
 * the pad is ready and then fills the slot, and later states go straight to the report. The pad's
 * serial_ ties the steps together: plugging in sets it, a successful unplug clears it, and waiting
 * or reporting without it fails as NotPluggedIn.
 */
#include "desktop/gamepad/virtual_gamepad.h"

#include <cerrno>
#include <optional>

namespace quorvane::gamepad {
namespace {

using Variant = GamepadError::Variant;

// Finds the bus: the first present interface that opens and speaks our version.
Result<std::unique_ptr<os::GamepadBusDevice>> open_bus(os::GamepadBus& bus) {
    auto interfaces = bus.list_interfaces();
    if (!interfaces) {
        return fail(gamepad_error(Variant::WinError, static_cast<uint32_t>(interfaces.error()))
                        .context(kGamepadDriverHint));
    }
    // Holds just the latest failure and stays empty when no interface is listed, which then
    // becomes BusNotFound. If one interface fails to open and the next has the wrong version, the
    // mismatch is reported.
    std::optional<Error> last_error;
    for (const std::string& path : *interfaces) {
        auto device = bus.open(path);
        if (!device) {
            last_error =
                gamepad_error(Variant::BusAccessFailed, static_cast<uint32_t>(device.error()));
            continue;
        }
        if ((*device)->check_version() == 0) {
            return std::move(*device);
        }
        last_error = gamepad_error(Variant::BusVersionMismatch);
    }
    Error error = last_error ? std::move(*last_error) : gamepad_error(Variant::BusNotFound);
    return fail(std::move(error).context(kGamepadDriverHint));
}

}  // namespace

VirtualGamepad::~VirtualGamepad() {
    // After discard() there is no device left to talk to. Otherwise the report must precede the
    // unplug, which clears the serial that the report needs.
    if (!device_) {
        return;
    }
    (void)submit_gamepad_report(*this, os::XusbReport{});
    (void)unplug_gamepad(*this);
}

void VirtualGamepad::discard() {
    if (device_) {
        (void)unplug_gamepad(*this);
        // Dropping the device makes the destructor return early, so no report follows.
        device_.reset();
    }
}

Status plug_in_gamepad(VirtualGamepad& pad) {
    if (pad.serial_ != 0) {
        return fail(gamepad_error(Variant::AlreadyConnected));
    }
    // Serials start at 1 because 0 means not plugged in. A nonzero result of whatever kind moves
    // on to the next serial.
    for (uint32_t serial = 1; serial <= kLastGamepadSerial; ++serial) {
        if (pad.device_->plug_in({serial, pad.vendor_id(), pad.product_id()}) == 0) {
            pad.serial_ = serial;
            return {};
        }
    }
    return fail(gamepad_error(Variant::NoFreeSlot));
}

Status wait_gamepad_ready(VirtualGamepad& pad) {
    if (pad.serial_ == 0) {
        return fail(gamepad_error(Variant::NotPluggedIn));
    }
    int error = pad.device_->wait_ready(pad.serial_);
    // A bus that does not know the wait has the pad ready at once.
    if (error == 0 || error == EINVAL) {
        return {};
    }
    return fail(gamepad_error(Variant::WinError, static_cast<uint32_t>(error)));
}

Status unplug_gamepad(VirtualGamepad& pad) {
    if (pad.serial_ == 0) {
        return {};
    }
    int error = pad.device_->unplug(pad.serial_);
    if (error != 0) {
        return fail(gamepad_error(Variant::WinError, static_cast<uint32_t>(error)));
    }
    // Cleared only on success: after a failed unplug the serial remains, so a later call, such as
    // the destructor's, tries again.
    pad.serial_ = 0;
    return {};
}

Status submit_gamepad_report(VirtualGamepad& pad, const os::XusbReport& report) {
    if (pad.serial_ == 0) {
        return fail(gamepad_error(Variant::NotPluggedIn));
    }
    int error = pad.device_->submit_report(pad.serial_, report);
    if (error == 0) {
        return {};
    }
    if (error == ENODEV) {
        return fail(gamepad_error(Variant::TargetNotReady));
    }
    return fail(gamepad_error(Variant::WinError, static_cast<uint32_t>(error)));
}

bool is_neutral(const GamepadState& state) {
    return state == GamepadState{};
}

os::XusbReport xusb_report_from(const GamepadState& state) {
    // The mask drops bits 0x0400 and 0x0800: buttons 0x0401 become 0x0001.
    return os::XusbReport{static_cast<uint16_t>(state.buttons & kReportButtonMask),
                          state.left_trigger,
                          state.right_trigger,
                          state.left_x,
                          state.left_y,
                          state.right_x,
                          state.right_y};
}

Status apply_gamepad_state(os::GamepadBus& bus, std::unique_ptr<VirtualGamepad>& slot,
                           const GamepadState& state) {
    if (!slot) {
        // Only without a pad is a neutral state dropped; an existing pad must receive it, or
        // released buttons would stay pressed.
        if (is_neutral(state)) {
            return {};
        }
        auto pad = std::make_unique<VirtualGamepad>(QV_TRY(open_bus(bus)));
        if (Status plugged = plug_in_gamepad(*pad); !plugged) {
            pad->discard();
            return fail(std::move(plugged).error().context(kGamepadPlugInFailed));
        }
        if (Status ready = wait_gamepad_ready(*pad); !ready) {
            pad->discard();
            return ready;
        }
        // The slot is filled last, so a pad found there has been plugged in and waited for.
        slot = std::move(pad);
    }
    return submit_gamepad_report(*slot, xusb_report_from(state));
}

}  // namespace quorvane::gamepad
