// The failures of the virtual game pad. Each becomes an Error of kind kGamepadError whose
// text is the display text below.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace quorvane::gamepad {

namespace error_kind_names {
inline constexpr ErrorKind::Name gamepad{"gamepad"};
}  // namespace error_kind_names

// Every failure of the virtual game pad.
inline constexpr ErrorKind kGamepadError{error_kind_names::gamepad};

struct GamepadError {
    enum class Variant {
        WinError,  // a system error number
        BusNotFound,
        BusAccessFailed,  // a system error number
        BusVersionMismatch,
        NoFreeSlot,
        AlreadyConnected,
        NotPluggedIn,
        TargetNotReady,
        UserIndexOutOfRange,
        OperationAborted,
    };
    Variant variant = Variant::WinError;
    uint32_t code = 0;

    // "bus not found", "win error: 5", ...
    std::string text() const;
    // The variant's name, with the code in parentheses where there is one: "WinError(5)".
    std::string debug() const;
    Error error() const { return Error(text(), kGamepadError); }
};

inline Error gamepad_error(GamepadError::Variant variant, uint32_t code = 0) {
    return GamepadError{variant, code}.error();
}

}  // namespace quorvane::gamepad
