/*
 * Turns one viewer event into the X actions that carry it out, in the order they are to be
 * performed; the list may be empty. Moves, buttons and keys depend on the event alone. Wheel turns
 * and Unicode units also depend on earlier events, through the wheel remainders, the waiting high
 * surrogate and the pairs still pressed. One translator must therefore see a viewer's events in
 * order.
 */
#include "os/input_translator.h"

#include "os/input_scancodes.h"

#include <cstdlib>
#include <type_traits>

namespace quorvane::os {
namespace {

using quorvane::proto::InputEvent;
using quorvane::proto::MouseButtonKind;

constexpr uint8_t kWheelUp = 4;
constexpr uint8_t kWheelDown = 5;
constexpr uint8_t kWheelLeft = 6;
constexpr uint8_t kWheelRight = 7;

bool is_high_surrogate(uint16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(uint16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

// Left has no test of its own: it is what remains, so a new kind without a branch here would click
// the left button.
uint8_t x_button_for(const MouseButtonKind& kind) {
    if (kind.is<MouseButtonKind::Right>()) {
        return 3;
    }
    if (kind.is<MouseButtonKind::Middle>()) {
        return 2;
    }
    if (kind.is<MouseButtonKind::X1>()) {
        return 8;
    }
    if (kind.is<MouseButtonKind::X2>()) {
        return 9;
    }
    return 1;
}

std::vector<InputAction> InputTranslator::translate(const InputEvent& event,
                                                    const TargetRect& target) {
    std::vector<InputAction> out;
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, InputEvent::MouseMove>) {
                ScreenPoint point = map_pointer_to_target(target, value.x, value.y);
                out.push_back(PointerMotion{point.x, point.y});
            } else if constexpr (std::is_same_v<T, InputEvent::MouseButton>) {
                out.push_back(PointerButton{x_button_for(value.button), value.down});
            } else if constexpr (std::is_same_v<T, InputEvent::Wheel>) {
                // The vertical wheel goes first; positive is away from the user (up) and to
                // the right.
                wheel(value.dy, vertical_remainder_, kWheelUp, kWheelDown, out);
                wheel(value.dx, horizontal_remainder_, kWheelRight, kWheelLeft, out);
            } else if constexpr (std::is_same_v<T, InputEvent::Key>) {
                // A scan code without a key yields no action, for its press and its release alike.
                if (auto keycode = x_keycode_for_scancode({value.scancode, value.extended})) {
                    out.push_back(KeyStroke{*keycode, value.down});
                }
            } else if constexpr (std::is_same_v<T, InputEvent::Unicode>) {
                unicode(value, out);
            }
        },
        event.value);
    return out;
}

// Collects partial turns until they make whole steps, each a press and release of a wheel button.
// With a step of 120, two deltas of 80 give nothing, then one click with 40 left over.
void InputTranslator::wheel(int delta, int& remainder, uint8_t positive_button,
                            uint8_t negative_button, std::vector<InputAction>& out) {
    if (delta == 0) {
        return;
    }
    // A turn the other way starts afresh instead of first paying back the old remainder.
    if ((remainder > 0 && delta < 0) || (remainder < 0 && delta > 0)) {
        remainder = 0;
    }
    remainder += delta;
    // Division truncates toward zero, so what is left keeps the sign of the turn and stays smaller
    // than one step.
    int steps = remainder / kWheelStep;
    remainder -= steps * kWheelStep;
    uint8_t button = steps > 0 ? positive_button : negative_button;
    for (int i = 0; i < std::abs(steps); ++i) {
        out.push_back(PointerButton{button, true});
        out.push_back(PointerButton{button, false});
    }
}

void InputTranslator::unicode(const InputEvent::Unicode& value, std::vector<InputAction>& out) {
    uint16_t unit = value.unit;
    if (is_high_surrogate(unit)) {
        // Typed with its low half; the high half's own release has nothing to lift.
        if (value.down) {
            // A second high surrogate replaces the one waiting.
            pending_high_ = unit;
        }
        return;
    }
    if (is_low_surrogate(unit)) {
        if (value.down) {
            if (!pending_high_) {
                return;  // a lone low surrogate names no character
            }
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is
            // U+1F600.
            char32_t code_point = 0x10000 +
                                  ((static_cast<char32_t>(*pending_high_) - 0xD800) << 10) +
                                  (unit - 0xDC00);
            pending_high_.reset();
            // The release is matched by its low half alone, so the whole code point is kept under
            // that unit until then.
            pressed_pairs_[unit] = code_point;
            out.push_back(TextKey{code_point, true});
        } else if (auto it = pressed_pairs_.find(unit); it != pressed_pairs_.end()) {
            out.push_back(TextKey{it->second, false});
            pressed_pairs_.erase(it);
        }
        return;
    }
    // Only a press ends the wait; the release of an earlier character may fall between the two
    // halves.
    if (value.down) {
        pending_high_.reset();  // a high surrogate followed by anything but a low one is lone
    }
    // Outside the surrogates a UTF-16 unit is the code point itself.
    out.push_back(TextKey{unit, value.down});
}

}  // namespace quorvane::os
