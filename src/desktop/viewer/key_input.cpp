// Keyboard and mouse of the viewer window as input events for the host.
#include "desktop/viewer/viewer_window.h"

namespace quorvane::viewer {
namespace {

using quorvane::proto::InputEvent;
using quorvane::proto::MouseButtonKind;
using quorvane::proto::ViewerMessage;

// Scan codes the key handling looks at (set 1).
constexpr uint16_t kScanEscape = 1;
constexpr uint16_t kScanBackspace = 14;
constexpr uint16_t kScanTab = 15;
constexpr uint16_t kScanEnter = 28;
constexpr uint16_t kScanCtrl = 29;
constexpr uint16_t kScanLeftShift = 0x2A;
constexpr uint16_t kScanRightShift = 0x36;
constexpr uint16_t kScanAlt = 56;
constexpr uint16_t kScanCapsLock = 0x3A;
constexpr uint16_t kScanEnd = 79;             // extended
constexpr uint16_t kScanLeftWindows = 0x5B;   // extended
constexpr uint16_t kScanRightWindows = 0x5C;  // extended

constexpr size_t kMaxUnitsPerKey = 8;

// Looks for both the plain and the extended code, so the left and the right Ctrl or Alt count
// alike.
bool holds(const std::set<KeyId>& keys, uint16_t scan) {
    return keys.contains({scan, false}) || keys.contains({scan, true});
}

MouseButtonKind kind_of(os::PointerButton button) {
    switch (button) {
        case os::PointerButton::Left:
            return MouseButtonKind::Left{};
        case os::PointerButton::Right:
            return MouseButtonKind::Right{};
        case os::PointerButton::Middle:
            return MouseButtonKind::Middle{};
        case os::PointerButton::X1:
            return MouseButtonKind::X1{};
        case os::PointerButton::X2:
            return MouseButtonKind::X2{};
    }
    return MouseButtonKind::Left{};
}

uint8_t bit_of(os::PointerButton button) {
    switch (button) {
        case os::PointerButton::Left:
            return held_button::kLeft;
        case os::PointerButton::Right:
            return held_button::kRight;
        case os::PointerButton::Middle:
            return held_button::kMiddle;
        case os::PointerButton::X1:
            return held_button::kX1;
        case os::PointerButton::X2:
            return held_button::kX2;
    }
    return 0;
}

}  // namespace

// Character mode: gives true when the key went (or was held back) as characters.
bool ViewerWindow::character_key(uint16_t scan, bool extended, bool down) {
    os::KeyboardLayout& layout = window_->keyboard_layout();
    os::ScanCode code{scan, extended};
    // Returning false hands the key back to `on_key_event`, which sends it by scan code.
    if (!layout.has_key(code)) {
        return false;  // keys the layout does not know go by scan code
    }
    KeyId key{scan, extended};
    if (down) {
        // Auto-repeat brings further key-downs while the key is in `pressed`; only the first may
        // toggle, or a held Caps Lock would flip back and forth.
        if (scan == kScanCapsLock && !translator_.pressed.contains(key)) {
            translator_.caps_lock = !translator_.caps_lock;
        }
        // Recorded before the checks below, so that modifiers which themselves go by scan code are
        // known when the next key is translated.
        translator_.pressed.insert(key);
    } else {
        translator_.pressed.erase(key);
    }
    if (!down) {
        // Its key-down went as characters: no key-up follows.
        return translator_.character_keys.erase(key) > 0;
    }
    bool windows = translator_.pressed.contains({kScanLeftWindows, true}) ||
                   translator_.pressed.contains({kScanRightWindows, true});
    bool altgr = translator_.pressed.contains({kScanAlt, true});
    bool ctrl = holds(translator_.pressed, kScanCtrl);
    bool alt = holds(translator_.pressed, kScanAlt);
    // Shortcuts must reach the host as keys: Ctrl+C goes by scan code. AltGr is let through even
    // with Ctrl held, because Windows reports a Ctrl press along with AltGr on layouts that have
    // it.
    if (windows || !(altgr || (!ctrl && !alt))) {
        return false;
    }
    if (scan == kScanBackspace || scan == kScanTab || scan == kScanEscape || scan == kScanEnter) {
        return false;
    }
    bool shift = translator_.pressed.contains({kScanLeftShift, false}) ||
                 translator_.pressed.contains({kScanRightShift, false});
    os::LayoutOutput output =
        layout.translate(code, {shift, altgr, translator_.caps_lock, translator_.group});
    // A dead key sends nothing yet, but is noted as a character key so that its key-up is held
    // back too.
    if (output.dead) {
        translator_.dead_key_pending = true;
        translator_.character_keys.insert(key);
        return true;
    }
    // Without output, or with a control character first, the key is better sent as a key.
    if (output.units.empty() || output.units[0] < 32 || output.units[0] == 127) {
        return false;
    }
    translator_.dead_key_pending = false;
    translator_.character_keys.insert(key);
    // Each unit goes as a press and a release at once, so nothing stays down on the host: two
    // units make four events. Units past the eighth are dropped.
    for (size_t index = 0; index < output.units.size() && index < kMaxUnitsPerKey; ++index) {
        uint16_t unit = output.units[index];
        send_input(InputEvent::Unicode{unit, true}, false);
        send_input(InputEvent::Unicode{unit, false}, false);
    }
    return true;
}

void ViewerWindow::on_key_event(uint16_t scan, bool extended, bool down) {
    if (scan == 0) {
        return;
    }
    // A key taken here never enters `pressed_keys_`, so it needs no release later.
    if (characters_ && character_key(scan, extended, down)) {
        return;
    }
    if (scan == kScanEnter) {
        // After the shortcut, Enter is kept from the host until it is released. Repeats of the
        // held key would otherwise toggle full screen again.
        if (enter_swallowed_) {
            if (!down) {
                enter_swallowed_ = false;
            }
            return;
        }
        if (down && holds(pressed_keys_, kScanCtrl) && holds(pressed_keys_, kScanAlt)) {
            enter_swallowed_ = true;
            toggle_fullscreen();
            return;
        }
    }
    // End returns before it is put into `pressed_keys_`, so its key-up finds nothing to erase and
    // is not sent either.
    if (params_.secure_attention && down && scan == kScanEnd && extended &&
        holds(pressed_keys_, kScanCtrl) && holds(pressed_keys_, kScanAlt)) {
        send(ViewerMessage::SecureAttention{});
        return;
    }
    KeyId key{scan, extended};
    if (!down) {
        // A release goes out only for a press that was sent and not yet released, which leaves out
        // keys forgotten by `apply_state` while they were held.
        if (pressed_keys_.erase(key) > 0) {
            send_input(InputEvent::Key{scan, extended, false}, false);
        }
        return;
    }
    // A repeated key-down changes nothing in the set but is still sent, which passes auto-repeat
    // on to the host.
    pressed_keys_.insert(key);
    send_input(InputEvent::Key{scan, extended, true}, false);
}

// Before the window exists, the Caps Lock state is kept as it is.
void ViewerWindow::reset_key_translator() {
    translator_.character_keys.clear();
    translator_.pressed.clear();
    translator_.dead_key_pending = false;
    translator_.caps_lock = window_ ? window_->caps_lock_on() : translator_.caps_lock;
}

// The set is emptied before the sending, so the real key-up that may follow sends no second
// release. Character keys need none, as their units were released when sent.
void ViewerWindow::release_pressed_keys() {
    reset_key_translator();
    for (const KeyId& key : std::exchange(pressed_keys_, {})) {
        send_input(InputEvent::Key{key.first, key.second, false}, false);
    }
}

// Uses the same `picture_rect` and scale mode as `present_frame`, so the pointer matches the
// picture on screen. Without a picture the last known size stands in.
os::WindowRect ViewerWindow::target_rect() {
    os::WindowSize client = window_->client_size();
    uint32_t width = picture_ ? picture_->width : picture_width_;
    uint32_t height = picture_ ? picture_->height : picture_height_;
    return picture_rect(menu_.scale, client, width, height);
}

void ViewerWindow::send_mouse_move(os::WindowPoint at) {
    os::WindowRect target = target_rect();
    std::pair<uint16_t, uint16_t> position{pointer_coordinate(at.x, target.left, target.width),
                                           pointer_coordinate(at.y, target.top, target.height)};
    // Compared after the conversion: moves that end at the same host coordinate, such as those
    // beyond one corner of the picture, are sent once.
    if (last_pointer_ == position) {
        return;
    }
    last_pointer_ = position;
    send_input(InputEvent::MouseMove{position.first, position.second}, true);
}

// The position goes first, so that the host presses or releases the button where the pointer is
// now.
void ViewerWindow::on_button(const os::window_event::Button& button) {
    send_mouse_move(button.at);
    uint8_t bit = bit_of(button.button);
    if (button.down) {
        held_buttons_ |= bit;
    } else {
        held_buttons_ &= static_cast<uint8_t>(~bit);
    }
    send_input(InputEvent::MouseButton{kind_of(button.button), button.down}, true);
}

}  // namespace quorvane::viewer
