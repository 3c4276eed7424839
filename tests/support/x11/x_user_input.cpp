/*
 * Sends input as XTest fake events over one connection that the object owns. Opening finds a slave
 * keyboard that is not an XTEST one and works out the event type of its key presses. Key events
 * then name that device, while pointer, button and xtest_key events name none. The public input
 * calls end in a server round trip and a short sleep, so one call's events are handled before the
 * next call's are sent.
 */
#include "support/x11/x_user_input.h"

#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "os/x11/input_xtest_presence.h"
#include "os/x11/x_connection.h"

namespace quorvane::test {
namespace {

// XInput 1 device events, counted from the extension's first event.
constexpr uint8_t kDeviceKeyPress = 1;
constexpr uint8_t kDeviceKeyRelease = 2;

// A short pause between events, as a hand leaves between keys: the programs that read them
// see each one on its own.
void pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

}  // namespace

std::unique_ptr<XUserInput> XUserInput::open(const std::string& display) {
    std::unique_ptr<XUserInput> input(new XUserInput());
    // From here the object owns the raw connection, so each early return below also disconnects
    // it, through the destructor.
    input->c_ = quorvane::os::open_x_connection(display.c_str(), nullptr).release();
    xcb_connection_t* c = input->c_;
    if (xcb_connection_has_error(c) != 0) {
        return nullptr;
    }
    input->root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(c, &xcb_input_id);
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (xinput == nullptr || xinput->present == 0 || xtest == nullptr || xtest->present == 0) {
        return nullptr;
    }
    // Extension event numbers are given out by the server at run time. With a first event of 66, a
    // device key press is 67, and send_key gets 68 for the release.
    input->device_key_press_ = static_cast<uint8_t>(xinput->first_event + kDeviceKeyPress);
    // XInput 2 wants a client to announce its version before its other requests. Only the
    // announcement matters here, so the reply is dropped unread; free also takes the null of a
    // failed one.
    std::free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    auto* devices = xcb_input_xi_query_device_reply(
        c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr);
    if (devices == nullptr) {
        return nullptr;
    }
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
        std::string_view name(xcb_input_xi_device_info_name(it.data),
                              static_cast<size_t>(xcb_input_xi_device_info_name_length(it.data)));
        // The first match wins. An XInput 1 event has seven bits for the device id, since the top
        // bit of that byte is a flag, so send_key could not name a device from 128 up.
        if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD &&
            name.find("XTEST") == std::string_view::npos && it.data->deviceid < 128) {
            input->keyboard_ = static_cast<uint8_t>(it.data->deviceid);
            break;
        }
    }
    std::free(devices);
    // No real device has id 0, so it can stand for "none found".
    if (input->keyboard_ == 0) {
        return nullptr;
    }
    return input;
}

XUserInput::~XUserInput() {
    xcb_disconnect(c_);
}

void XUserInput::move(int16_t x, int16_t y) {
    // For a motion event the detail 0 means that x and y are absolute; 1 would make them relative
    // to the pointer.
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
    sync();
    pause();
}

// The event happens wherever the pointer is, so move() has to come first. Press and release are
// separate calls, which lets a caller move in between for a drag.
void XUserInput::button(uint8_t number, bool down) {
    xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
    sync();
    pause();
}

void XUserInput::click(int16_t x, int16_t y, uint8_t number) {
    move(x, y);
    button(number, true);
    button(number, false);
}

// The last argument, the device id, together with the device event type makes this a key of
// keyboard_. The request may stay in xcb's output buffer until a sync() flushes it.
void XUserInput::send_key(uint8_t code, bool down) {
    const uint8_t type =
        down ? device_key_press_
             : static_cast<uint8_t>(device_key_press_ - kDeviceKeyPress + kDeviceKeyRelease);
    xcb_test_fake_input(c_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, keyboard_);
}

void XUserInput::key(uint8_t code, bool down) {
    send_key(code, down);
    sync();
    pause();
}

// Core event types with device id 0 make the server use its XTEST keyboard, unlike send_key.
void XUserInput::xtest_key(uint8_t code, bool down) {
    xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
    sync();
    pause();
}

// Shift goes through key(), so the server has it down before the key is pressed and lets it go
// only after the key's release. The two send_key calls share one sync().
void XUserInput::tap(uint8_t code, bool shifted) {
    if (shifted) {
        key(keycode::kShift, true);
    }
    send_key(code, true);
    send_key(code, false);
    sync();
    pause();
    if (shifted) {
        key(keycode::kShift, false);
    }
}

uint8_t XUserInput::code_of(char c) {
    static constexpr std::string_view kRows[] = {"1234567890", "qwertyuiop", "asdfghjkl",
                                                 "zxcvbnm"};
    // The key code of each row's first character; the codes run on along a row. For 'd', row 2 and
    // position 2 give 38 + 2 = 40. Characters in no row, capitals among them, end in 0, which is
    // not a valid X key code.
    static constexpr uint8_t kFirst[] = {10, 24, 38, 52};
    if (c == ' ') {
        return keycode::kSpace;
    }
    for (size_t row = 0; row < 4; ++row) {
        if (auto at = kRows[row].find(c); at != std::string_view::npos) {
            return static_cast<uint8_t>(kFirst[row] + at);
        }
    }
    return 0;
}

void XUserInput::set_keysyms(uint8_t code, const std::vector<uint32_t>& keysyms) {
    auto* mapping =
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, code, 1), nullptr);
    if (mapping == nullptr) {
        return;
    }
    // The old mapping is read for its width alone. Places that `keysyms` does not fill become 0
    // (no symbol), and symbols past the width are dropped: with a width of 7 and two given, the
    // other five are cleared.
    std::vector<xcb_keysym_t> row(mapping->keysyms_per_keycode, 0);
    std::free(mapping);
    for (size_t i = 0; i < row.size() && i < keysyms.size(); ++i) {
        row[i] = keysyms[i];
    }
    xcb_change_keyboard_mapping(c_, 1, code, static_cast<uint8_t>(row.size()), row.data());
    sync();
}

// The server handles one client's requests in order, so a reply to this cheap query means that the
// earlier ones are done. Waiting for it also flushes the output buffer. Other clients may still
// not have read their events.
void XUserInput::sync() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

bool XUserInput::injector_present() {
    for (size_t index = 0; index < os::kInjectorSelections; ++index) {
        const std::string name = os::injector_selection_name(index);
        // The 1 asks for the atom only if it exists, so looking does not create it. A name the
        // server has never seen gives XCB_NONE, and nobody can own such a selection.
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 1, static_cast<uint16_t>(name.size()), name.data()), nullptr);
        if (atom == nullptr) {
            continue;
        }
        const xcb_atom_t selection = atom->atom;
        std::free(atom);
        if (selection == XCB_NONE) {
            continue;
        }
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr);
        const bool owned = owner != nullptr && owner->owner != XCB_NONE;
        std::free(owner);
        if (owned) {
            return true;
        }
    }
    return false;
}

}  // namespace quorvane::test
