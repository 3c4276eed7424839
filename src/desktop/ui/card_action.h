// What the user chose on a computer card; the computers tab carries it out after the grid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::ui {

enum class CardAction : uint8_t {
    Select = 0,
    Connect = 1,
    Wake = 2,
    WakeSettings = 3,
    ToggleFavourite = 4,
    RemoveFromRecents = 5,
};

// One frame's choice: the card's address and its action.
struct CardChoice {
    std::string address;
    CardAction action = CardAction::Select;
};
using CardActionSlot = std::optional<CardChoice>;

}  // namespace quorvane::ui
