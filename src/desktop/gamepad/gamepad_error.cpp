/*
 * Renders a virtual-pad failure as a string in two styles: a lower-case phrase, which
 * GamepadError::error() puts into the Error that callers receive, and the enumerator's own name.
 * Both functions switch over the same enum, so a new variant needs a case in each. The system
 * error number is printed just for the two variants that carry one; with the others a set code
 * goes unseen.
 */
#include "desktop/gamepad/gamepad_error.h"

namespace quorvane::gamepad {

std::string GamepadError::text() const {
    switch (variant) {
        case Variant::WinError:
            return fmt::format("win error: {}", code);
        case Variant::BusNotFound:
            return "bus not found";
        case Variant::BusAccessFailed:
            return fmt::format("bus access failed: {}", code);
        case Variant::BusVersionMismatch:
            return "bus version mismatch";
        case Variant::NoFreeSlot:
            return "no free slot";
        case Variant::AlreadyConnected:
            return "already connected";
        case Variant::NotPluggedIn:
            return "not plugged in";
        case Variant::TargetNotReady:
            return "target not ready";
        case Variant::UserIndexOutOfRange:
            return "user index out of range";
        case Variant::OperationAborted:
            return "operation aborted";
    }
    // Reached only when the variant holds a number outside the enumerators, since each case above
    // returns. Without a default, compilers can warn about a missing case.
    return {};
}

std::string GamepadError::debug() const {
    switch (variant) {
        case Variant::WinError:
            return fmt::format("WinError({})", code);
        case Variant::BusNotFound:
            return "BusNotFound";
        case Variant::BusAccessFailed:
            return fmt::format("BusAccessFailed({})", code);
        case Variant::BusVersionMismatch:
            return "BusVersionMismatch";
        case Variant::NoFreeSlot:
            return "NoFreeSlot";
        case Variant::AlreadyConnected:
            return "AlreadyConnected";
        case Variant::NotPluggedIn:
            return "NotPluggedIn";
        case Variant::TargetNotReady:
            return "TargetNotReady";
        case Variant::UserIndexOutOfRange:
            return "UserIndexOutOfRange";
        case Variant::OperationAborted:
            return "OperationAborted";
    }
    return {};
}

}  // namespace quorvane::gamepad
