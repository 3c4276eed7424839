// The texts and colours of a computer card that do not need the GUI: presence, the age of
// the last connection, the placeholder picture's shape and the ID put on the clipboard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/rendezvous/presence.h"

namespace quorvane::ui {

// 0xRRGGBB.
inline constexpr uint32_t kCardAccent = 0x37E1C6;
inline constexpr uint32_t kCardDim = 0x99ADC3;

struct PresenceLine {
    std::string text;
    uint32_t colour = kCardDim;
    bool online = false;
    bool offline = false;
};
// The line under a card's picture for its presence; no entry counts as not yet checked.
PresenceLine presence_line(const net::rendezvous::PresenceState* state);

// "только что", "{} мин назад", "{} ч назад", "вчера" or "{} дн назад"; a last connection in
// the future counts as just now.
std::string age_text(uint64_t now, uint64_t last_connected);

// 0 to 99 from the stored address text: the wave picture's phase is this ÷ 35.
uint32_t placeholder_seed(std::string_view address);

// What "Копировать ID" puts on the clipboard: the address without blanks.
std::string copied_id(std::string_view address);

}  // namespace quorvane::ui
