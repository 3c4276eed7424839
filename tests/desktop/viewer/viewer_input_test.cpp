/*
 * Sends key, pointer and focus events to a viewer window and checks the input messages that come
 * out. Keys normally travel as scan codes; with the characters parameter set, the fake's keyboard
 * layout decides which become Unicode units. The window remembers what is held, so shortcuts, lost
 * focus and late releases can be handled without leaving a key down on the host. Pointer positions
 * are mapped from the client area onto the picture and sent as 0 to 65535 on both axes.
 */
#include "desktop/viewer/viewer_fixture.h"

namespace quorvane::test {
namespace {

namespace we = os::window_event;
using Texts = std::vector<std::string>;

// Scan codes without their extended flag, which key() takes separately. The flag matters: 0x4F
// with it is End, without it keypad 1.
constexpr uint16_t kCtrl = 0x1D;
constexpr uint16_t kAlt = 0x38;
constexpr uint16_t kEnter = 0x1C;
constexpr uint16_t kEnd = 0x4F;
constexpr uint16_t kQ = 0x10;
constexpr uint16_t kC = 0x2E;
constexpr uint16_t kE = 0x12;
constexpr uint16_t kAccent = 0x1A;

// The text shows the code in decimal, so 0x1D appears as 29.
std::string key_event(uint16_t scan, bool extended, bool down) {
    return fmt::format("Input(Key {{ scancode: {}, extended: {}, down: {} }})", scan, extended,
                       down);
}

class ViewerInput : public ViewerFixture {};

TEST_F(ViewerInput, KeysTravelAsScanCodesWithTheExtendedFlag) {
    open();
    struct Case {
        uint16_t scan;
        bool extended;
    };
    // A letter, Right Ctrl, Right Alt, the arrows' Up, keypad Enter, Delete, the Super key.
    const Case cases[] = {{0x1E, false}, {0x1D, true}, {0x38, true}, {0x48, true},
                          {0x1C, true},  {0x53, true}, {0x5B, true}};
    for (const Case& c : cases) {
        key(c.scan, true, c.extended);
        key(c.scan, true, c.extended);  // auto-repeat
        key(c.scan, false, c.extended);
        EXPECT_EQ(sent(),
                  (Texts{key_event(c.scan, c.extended, true), key_event(c.scan, c.extended, true),
                         key_event(c.scan, c.extended, false)}))
            << c.scan;
    }
    // A release without a press sends nothing; so does a key injected by this machine.
    key(0x1E, false);
    viewer->handle_event(we::Key{{0x1E, false}, 38, true, /*injected=*/true});
    EXPECT_TRUE(sent().empty());
}

TEST_F(ViewerInput, CtrlAltEnterSwitchesFullScreenAndNeverSendsTheEnter) {
    open();
    key(kCtrl, true);
    key(kAlt, true);
    sent();
    // The Enter is swallowed on press and on release. Switching lets go of the held Ctrl and Alt
    // on the host at once, so their later physical releases find nothing held and send nothing.
    key(kEnter, true);
    EXPECT_TRUE(fake->is_fullscreen);
    // The switch released Ctrl and Alt on the host.
    EXPECT_EQ(sent(), (Texts{key_event(kCtrl, false, false), key_event(kAlt, false, false)}));
    key(kEnter, false);
    key(kAlt, false);
    key(kCtrl, false);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ViewerInput, CtrlAltEndSendsSecureAttentionWhenOffered) {
    open();
    key(kCtrl, true);
    key(kAlt, true);
    // End itself is not sent in either direction; its press becomes the SecureAttention message.
    // Unlike the full-screen switch, this does not release Ctrl and Alt.
    key(kEnd, true, true);
    key(kEnd, false, true);
    EXPECT_EQ(sent(), (Texts{key_event(kCtrl, false, true), key_event(kAlt, false, true),
                             "SecureAttention"}));
}

TEST_F(ViewerInput, LosingTheFocusReleasesHeldKeysAndTheKeyboardGrab) {
    open();
    EXPECT_TRUE(fake->grabbed);
    key(kAlt, true);
    key(0x0F, true);  // Alt+Tab reaches the host while the window holds the keyboard
    sent();
    viewer->handle_event(we::FocusChanged{false});
    EXPECT_FALSE(fake->grabbed);
    auto released = sent();
    // Sorted because the order in which held keys are released is not part of the check. As text,
    // scancode 15 (Tab) comes before 56 (Alt).
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (Texts{key_event(0x0F, false, false), key_event(kAlt, false, false)}));
    key(kAlt, false);  // the later physical release sends nothing more
    EXPECT_TRUE(sent().empty());
    viewer->handle_event(we::FocusChanged{true});
    EXPECT_TRUE(fake->grabbed);
}

// Between connections nothing goes to a host: the keyboard is left to the other windows (the
// password question among them) and taken again with the next connection.
TEST_F(ViewerInput, KeyboardIsHeldOnlyWhileConnected) {
    open();
    EXPECT_TRUE(fake->grabbed);
    shared->set_state({viewer::ViewerState::Status{"Ожидание нового пароля…"}}, false);
    viewer->on_frame_tick();
    EXPECT_FALSE(fake->grabbed);
    // Regaining the focus normally takes the keyboard; without a session it must not. The next
    // session takes it without another focus event.
    viewer->handle_event(we::FocusChanged{false});
    viewer->handle_event(we::FocusChanged{true});
    EXPECT_FALSE(fake->grabbed);
    shared->set_state({viewer::ViewerState::Session{"Quorvane — хост напрямую", 1280, 720}}, false);
    viewer->on_frame_tick();
    EXPECT_TRUE(fake->grabbed);
}

TEST_F(ViewerInput, ViewOnlySendsNothingButStillSwitchesFullScreen) {
    auto params = full_params();
    params.view_only = true;
    open(params);
    EXPECT_FALSE(fake->grabbed);
    key(0x1E, true);
    viewer->handle_event(we::PointerMove{{10, 10}});
    viewer->handle_event(we::Button{os::PointerButton::Left, true, {10, 10}});
    viewer->handle_event(we::Wheel{0, 120});
    // These presses are not sent but are still tracked, otherwise the Enter below would not be
    // recognised as the full-screen shortcut.
    key(kCtrl, true);
    key(kAlt, true);
    key(kEnter, true);
    EXPECT_TRUE(fake->is_fullscreen);
    EXPECT_TRUE(sent().empty());
}

class ViewerCharacters : public ViewerFixture {
  protected:
    void configure(FakeNativeWindow& window) override {
        // The texts are for the plain key, with Shift and with AltGr; then comes the dead-key flag
        // and the plain text in the second layout. The empty entries for Ctrl and AltGr give those
        // keys no text, so they go out as scan codes.
        window.layout.keys[{kQ, false}] = {u"q", u"Q", u"@", false, u"й"};
        window.layout.keys[{kC, false}] = {u"c", u"C", u""};
        window.layout.keys[{kE, false}] = {u"é", u"É", u""};  // after the dead accent
        window.layout.keys[{kAccent, false}] = {u"", u"", u"", true};
        window.layout.keys[{kCtrl, false}] = {};
        window.layout.keys[{kAlt, true}] = {};
    }
    void SetUp() override {
        auto params = full_params();
        params.characters = true;
        open(params);
    }
};

TEST_F(ViewerCharacters, AltGrLettersGoAsCharactersAndCtrlShortcutsByScanCode) {
    // AltGr itself goes by scan code, while Q under it becomes "@", unit 64. With Ctrl held, C
    // stays a scan code, so the host sees a shortcut and not a typed letter.
    key(kAlt, true, true);  // AltGr
    key(kQ, true);
    key(kQ, false);
    key(kAlt, false, true);
    EXPECT_EQ(sent(),
              (Texts{key_event(kAlt, true, true), "Input(Unicode { unit: 64, down: true })",
                     "Input(Unicode { unit: 64, down: false })", key_event(kAlt, true, false)}));
    key(kCtrl, true);
    key(kC, true);
    key(kC, false);
    key(kCtrl, false);
    EXPECT_EQ(sent(), (Texts{key_event(kCtrl, false, true), key_event(kC, false, true),
                             key_event(kC, false, false), key_event(kCtrl, false, false)}));
}

TEST_F(ViewerCharacters, KeysTypeInTheLayoutTheirEventNames) {
    // The last field picks the layout: 1 gives "й" (1081), 0 gives "q" (113). A press sends the
    // down and up pair at once and the physical release adds nothing, which is why three events
    // make four messages.
    viewer->handle_event(os::window_event::Key{{kQ, false}, 24, true, false, 1});
    viewer->handle_event(os::window_event::Key{{kQ, false}, 24, false, false, 1});
    viewer->handle_event(os::window_event::Key{{kQ, false}, 24, true, false, 0});
    EXPECT_EQ(sent(), (Texts{"Input(Unicode { unit: 1081, down: true })",
                             "Input(Unicode { unit: 1081, down: false })",
                             "Input(Unicode { unit: 113, down: true })",
                             "Input(Unicode { unit: 113, down: false })"}));
}

TEST_F(ViewerCharacters, DeadKeySendsNothingUntilTheNextCharacter) {
    key(kAccent, true);
    key(kAccent, false);
    EXPECT_TRUE(sent().empty());
    // The fake does not combine the two keys; its layout already gives "é" (233) for this one.
    key(kE, true);
    key(kE, false);
    EXPECT_EQ(sent(), (Texts{"Input(Unicode { unit: 233, down: true })",
                             "Input(Unicode { unit: 233, down: false })"}));
}

class ViewerMouse : public ViewerFixture {};

TEST_F(ViewerMouse, PositionsMapOntoTheLetterboxedPicture) {
    open();  // 1920×1080 in 1000×1000: the picture is 1000×563 at top 218
    struct Case {
        os::WindowPoint at;
        std::string expected;
    };
    // The last picture pixel is column 999 and row 218 + 562 = 780, so that point gives 65535
    // twice. Column 500 gives 500 * 65535 / 999 = 32800. Points in the bars take the nearest edge
    // of the picture.
    const Case cases[] = {
        {{0, 218}, "Input(MouseMove { x: 0, y: 0 })"},
        {{999, 780}, "Input(MouseMove { x: 65535, y: 65535 })"},
        {{500, 100}, "Input(MouseMove { x: 32800, y: 0 })"},  // in the top bar: clamped
        {{500, 999}, "Input(MouseMove { x: 32800, y: 65535 })"},
    };
    for (const Case& c : cases) {
        viewer->handle_event(we::PointerMove{c.at});
        EXPECT_EQ(sent(), Texts{c.expected});
    }
    // The same spot again is not sent, until the scale mode changes.
    viewer->handle_event(we::PointerMove{{500, 999}});
    EXPECT_TRUE(sent().empty());
    // In both modes this point maps to the same numbers, so the message below appears only because
    // the scale change forgets the last position sent.
    viewer->handle_command(viewer::menu_command::kScaleStretch);
    viewer->handle_event(we::PointerMove{{500, 999}});
    EXPECT_EQ(sent(), Texts{"Input(MouseMove { x: 32800, y: 65535 })"});
    viewer->handle_event(we::PointerMove{{0, 0}});
    EXPECT_EQ(sent(), Texts{"Input(MouseMove { x: 0, y: 0 })"});
}

TEST_F(ViewerMouse, ButtonsAndWheelsGoToTheShownMonitor) {
    open();
    // A move goes out before the press, so that the host clicks at the right place; the release at
    // the same spot needs no second move. No frame has named a monitor yet, so the messages are
    // plain Input and not MonitorInput.
    viewer->handle_event(we::Button{os::PointerButton::X1, true, {0, 218}});
    viewer->handle_event(we::Button{os::PointerButton::X1, false, {0, 218}});
    viewer->handle_event(we::Wheel{0, -120});
    EXPECT_EQ(sent(), (Texts{"Input(MouseMove { x: 0, y: 0 })",
                             "Input(MouseButton { button: X1, down: true })",
                             "Input(MouseButton { button: X1, down: false })",
                             "Input(Wheel { dx: 0, dy: -120 })"}));
    EXPECT_EQ(viewer->held_buttons(), 0);
}

}  // namespace
}  // namespace quorvane::test
