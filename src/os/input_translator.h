// Turns viewer input events into X input actions: pointer positions mapped into the target
// monitor, buttons and wheel steps as X buttons, scan codes as X key codes, and UTF-16 units
// joined into code points.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "os/input_action.h"
#include "os/input_target.h"
#include "proto/session_records.h"

namespace quorvane::os {

// One wheel notch in the viewer's wheel unit.
inline constexpr int kWheelStep = 120;

// The X button of a mouse button kind: left 1, right 3, middle 2, X1 8, X2 9.
uint8_t x_button_for(const quorvane::proto::MouseButtonKind& kind);

class InputTranslator {
  public:
    std::vector<InputAction> translate(const quorvane::proto::InputEvent& event,
                                       const TargetRect& target);

  private:
    void wheel(int delta, int& remainder, uint8_t positive_button, uint8_t negative_button,
               std::vector<InputAction>& out);
    void unicode(const quorvane::proto::InputEvent::Unicode& unit, std::vector<InputAction>& out);

    // Wheel travel short of a whole notch, per axis, kept for the next event.
    int vertical_remainder_ = 0;
    int horizontal_remainder_ = 0;
    // A high surrogate waiting for its low half.
    std::optional<uint16_t> pending_high_;
    // Low surrogates pressed, with the code point their pair typed.
    std::map<uint16_t, char32_t> pressed_pairs_;
};

}  // namespace quorvane::os
