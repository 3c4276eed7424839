/*
 * Makes the texts and small values of a computer card from plain data, with no GUI calls and no
 * state kept between calls.
 */
#include "desktop/ui/card_text.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvane::ui {

using net::rendezvous::PresenceState;

PresenceLine presence_line(const PresenceState* state) {
    // The state is compared as a raw byte, so a number without a case falls to the default and
    // reads as still being checked.
    const uint8_t value =
        state != nullptr ? state->state : static_cast<uint8_t>(PresenceState::kNotChecked);
    switch (value) {
        case PresenceState::kOnline:
            return PresenceLine{
                fmt::format("В сети · {}{} мс", state->approximate ? "≈" : "", state->rtt_ms),
                kCardAccent, true, false};
        case PresenceState::kOffline:
            return PresenceLine{"Не в сети", kCardDim, false, true};
        case PresenceState::kNoData:
            return PresenceLine{"Нет данных", kCardDim, false, false};
        default:
            return PresenceLine{"Проверка…", kCardDim, false, false};
    }
}

std::string age_text(uint64_t now, uint64_t last_connected) {
    // The subtraction is unsigned and would wrap to a huge age if the clock were behind.
    const uint64_t age = now > last_connected ? now - last_connected : 0;
    if (age < 60) {
        return "только что";
    }
    if (age < 3600) {
        return fmt::format("{} мин назад", age / 60);
    }
    if (age < 86400) {
        return fmt::format("{} ч назад", age / 3600);
    }
    // Means 24 to 48 hours ago, not the calendar day: 172799 s is still "вчера", 172800 s gives 2
    // days.
    if (age < 172800) {
        return "вчера";
    }
    return fmt::format("{} дн назад", age / 86400);
}

uint32_t placeholder_seed(std::string_view address) {
    uint32_t hash = 0;
    for (const char byte : address) {
        // The cast keeps bytes above 127 from turning negative where char is signed. "12" gives 49
        // × 31 + 50 = 1569, so 69.
        hash = hash * 31u + static_cast<uint8_t>(byte);
    }
    return hash % 100u;
}

std::string copied_id(std::string_view address) {
    std::string out(address);
    std::erase(out, ' ');
    return out;
}

}  // namespace quorvane::ui
