#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "os/x11/window_keyboard_layout.h"
#include "os/x11/x_connection.h"
#include "support/xvfb.h"

namespace quorvane::os {
namespace {

TEST(WindowKeyboardLayout, KeySymbolsBecomeTheirCharacters) {
    struct Case {
        uint32_t keysym;
        char32_t expected;
    };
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
    EXPECT_EQ((*layout)->translate(q, {true, false, true}).units, u"q");
    // Caps Lock leaves digits alone; keys without a character type nothing.
    EXPECT_EQ((*layout)->translate({0x02, false}, {false, false, true}).units, u"1");
    EXPECT_TRUE((*layout)->translate({0x1C, false}, {}).units.empty());  // Enter
    EXPECT_FALSE((*layout)->has_key({0x7F, true}));
}

// English and Russian, as `setxkbmap us,ru` lays them out in the core mapping: a key types in
// the group its event names; a key with one group types the same in every group.
TEST(WindowKeyboardLayout, KeysTypeInTheGroupTheUserSwitchedTo) {
    test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    xcb_connection_t* c = open_x_connection(xvfb.display().c_str(), nullptr).release();
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    constexpr uint8_t kKeycodeG = 42;  // scan code 0x22
    auto* mapping =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, kKeycodeG, 1), nullptr);
    ASSERT_NE(mapping, nullptr);
    std::vector<xcb_keysym_t> symbols(mapping->keysyms_per_keycode, 0);
    std::free(mapping);
    ASSERT_GE(symbols.size(), 4u);
    symbols[0] = 'g';
    symbols[1] = 'G';
    symbols[2] = 0x6D0;  // Cyrillic_pe
    symbols[3] = 0x6F0;  // Cyrillic_PE
    xcb_change_keyboard_mapping(c, 1, kKeycodeG, static_cast<uint8_t>(symbols.size()),
                                symbols.data());
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);

    auto layout = open_x_keyboard_layout(xvfb.display());
    ASSERT_TRUE(layout) << layout.error().full();
    ScanCode g{0x22, false};
    EXPECT_EQ((*layout)->translate(g, {}).units, u"g");
    EXPECT_EQ((*layout)->translate(g, {false, false, false, 1}).units, u"п");
    EXPECT_EQ((*layout)->translate(g, {true, false, false, 1}).units, u"П");
    EXPECT_EQ((*layout)->translate(g, {false, false, true, 1}).units, u"П");
    EXPECT_EQ((*layout)->translate({0x10, false}, {false, false, false, 1}).units, u"q");
    EXPECT_EQ((*layout)->translate({0x10, false}, {false, false, false, 3}).units, u"q");
}

}  // namespace
}  // namespace quorvane::os
