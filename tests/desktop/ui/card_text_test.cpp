/*
 * Pins down the small values a computer card is built from: the presence line with its colour and
 * flags, the age of the last connection, the placeholder seed and the ID as copied. Each function
 * is called directly with plain values, so no window is needed and the tests share no state.
 */
#include "desktop/ui/card_text.h"

#include <gtest/gtest.h>

namespace quorvane::ui {
namespace {

using net::rendezvous::PresenceState;

TEST(CardText, PresenceLineByState) {
    const PresenceState approximate{PresenceState::kOnline, true, 42};
    const PresenceState direct{PresenceState::kOnline, false, 42};
    const PresenceState offline{PresenceState::kOffline, false, 0};
    const PresenceState no_data{PresenceState::kNoData, false, 0};
    const PresenceState unchecked{PresenceState::kNotChecked, false, 0};
    const struct {
        // A pointer, because a computer without a presence state is a case too: null has to read
        // like kNotChecked, not like offline.
        const PresenceState* state;
        std::string_view text;
        uint32_t colour;
    } cases[] = {
        {&approximate, "В сети · ≈42 мс", 0x37E1C6}, {&direct, "В сети · 42 мс", 0x37E1C6},
        {&offline, "Не в сети", 0x99ADC3},           {&no_data, "Нет данных", 0x99ADC3},
        {&unchecked, "Проверка…", 0x99ADC3},         {nullptr, "Проверка…", 0x99ADC3},
    };
    for (const auto& test_case : cases) {
        const PresenceLine line = presence_line(test_case.state);
        EXPECT_EQ(line.text, test_case.text);
        EXPECT_EQ(line.colour, test_case.colour) << test_case.text;
    }
    EXPECT_TRUE(presence_line(&approximate).online);
    EXPECT_TRUE(presence_line(&offline).offline);
    EXPECT_FALSE(presence_line(nullptr).offline);
}

TEST(CardText, AgeOfTheLastConnection) {
    const uint64_t now = 1'800'000'000;
    // Ages round down to whole units: 3599 s is 59 full minutes, and 172799 s is still one day
    // where 172800 s is two.
    const std::pair<uint64_t, std::string_view> cases[] = {
        {59, "только что"}, {60, "1 мин назад"}, {3599, "59 мин назад"}, {3600, "1 ч назад"},
        {86400, "вчера"},   {172799, "вчера"},   {172800, "2 дн назад"},
    };
    for (const auto& [age, text] : cases) {
        EXPECT_EQ(age_text(now, now - age), text) << age;
    }
    // A time ahead of the clock counts as just now; the plain unsigned difference would wrap to a
    // huge age.
    EXPECT_EQ(age_text(now, now + 500), "только что");
}

TEST(CardText, PlaceholderSeedRunsOverTheStoredText) {
    // Blanks count towards the seed: the same digits give 91 with them and 61 without.
    EXPECT_EQ(placeholder_seed("123 456 789"), 91u);
    EXPECT_EQ(placeholder_seed("123456789"), 61u);
    EXPECT_EQ(placeholder_seed(""), 0u);
}

TEST(CardText, CopiedIdDropsBlanksOnly) {
    EXPECT_EQ(copied_id("123 456 789"), "123456789");
    EXPECT_EQ(copied_id("10.0.0.5:26660"), "10.0.0.5:26660");
}

}  // namespace
}  // namespace quorvane::ui
