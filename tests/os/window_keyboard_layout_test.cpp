/*
 * Checks two steps from key to text: turning an X key symbol into a character, and reading the
 * layout of an Xvfb server to translate scan codes with Shift and Caps Lock.
 */
#include <gtest/gtest.h>

#include "os/window_keyboard_layout.h"
#include "support/xvfb.h"

namespace quorvane::os {
namespace {

TEST(WindowKeyboardLayout, KeySymbolsBecomeTheirCharacters) {
    struct Case {
        uint32_t keysym;
        char32_t expected;
    };
    // Latin-1 symbols equal their code points, the 0x06xx ones are X's older Cyrillic set, and
    // 0x01000000 plus a code point is the Unicode form: 0x010020AC gives U+20AC. An expected 0
    // means no character.
    const Case cases[] = {
        {0x0061, U'a'},  {0x00E9, U'é'}, {0x06C1, U'а'}, {0x06E1, U'А'},
        {0x06A3, U'ё'},  {0x06DF, U'ъ'}, {0x06FF, U'Ъ'}, {0x010020AC, U'€'},
        {0x0100D800, 0}, {0xFF0D, 0},  // a surrogate, Return
        {0xFE51, 0},                   // a dead accent types nothing by itself
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_point_of_keysym(c.keysym), c.expected) << std::hex << c.keysym;
    }
}

TEST(WindowKeyboardLayout, XLayoutTypesLettersWithShiftAndCapsLock) {
    test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    auto layout = open_x_keyboard_layout(xvfb.display());
    ASSERT_TRUE(layout) << layout.error().full();
    ScanCode q{0x10, false};
    ASSERT_TRUE((*layout)->has_key(q));
    EXPECT_EQ((*layout)->translate(q, {}).units, u"q");
    EXPECT_EQ((*layout)->translate(q, {true, false, false}).units, u"Q");
    EXPECT_EQ((*layout)->translate(q, {false, false, true}).units, u"Q");
    // Shift and Caps Lock together cancel out for a letter.
    EXPECT_EQ((*layout)->translate(q, {true, false, true}).units, u"q");
    // Caps Lock leaves digits alone; keys without a character type nothing.
    EXPECT_EQ((*layout)->translate({0x02, false}, {false, false, true}).units, u"1");
    EXPECT_TRUE((*layout)->translate({0x1C, false}, {}).units.empty());  // Enter
    EXPECT_FALSE((*layout)->has_key({0x7F, true}));
}

}  // namespace
}  // namespace quorvane::os
