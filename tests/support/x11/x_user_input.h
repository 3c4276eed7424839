// Input for an X display as its user gives it. The pointer moves and clicks through XTest; keys
// come from the server's own keyboard device (Xvfb's "Xvfb keyboard"), not from an XTEST
// device, so that programs that ignore injected keys (the viewer does) take them as typed.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::test {

// Evdev key codes of a US keyboard.
namespace keycode {
inline constexpr uint8_t kReturn = 36;
inline constexpr uint8_t kControl = 37;
inline constexpr uint8_t kShift = 50;
inline constexpr uint8_t kAlt = 64;
inline constexpr uint8_t kSpace = 65;
inline constexpr uint8_t kEnd = 115;
inline constexpr uint8_t kMenu = 135;
}  // namespace keycode

class XUserInput {
  public:
    // Null when the display cannot be reached or has no keyboard of its own.
    static std::unique_ptr<XUserInput> open(const std::string& display);
    ~XUserInput();
    XUserInput(const XUserInput&) = delete;
    XUserInput& operator=(const XUserInput&) = delete;

    // Root window coordinates.
    void move(int16_t x, int16_t y);
    void button(uint8_t number, bool down);
    void click(int16_t x, int16_t y, uint8_t number = 1);

    void key(uint8_t code, bool down);
    // A key as a plain XTest tool (an on-screen keyboard) types it: from the server's XTEST
    // keyboard.
    void xtest_key(uint8_t code, bool down);
    // Press and release, with Shift around it when asked. The release goes out with the press,
    // as a quick hand's does: a test process held up between the two (a loaded machine, a
    // sanitizer build) would otherwise hold the key past the server's autorepeat delay.
    void tap(uint8_t code, bool shifted = false);
    // The key code of a US keyboard for a lower-case letter, a digit or a blank.
    static uint8_t code_of(char c);

    // Replaces the key symbols of one key code (core mapping: group 1 plain and shifted,
    // group 2 plain and shifted, ...).
    void set_keysyms(uint8_t code, const std::vector<uint32_t>& keysyms);
    // Waits until the server has handled everything sent so far.
    void sync();
    // Whether an injector of ours holds its sign on the display, as the server sees it now.
    bool injector_present();

  private:
    XUserInput() = default;
    // Queues a key event of the physical keyboard without waiting for the server.
    void send_key(uint8_t code, bool down);

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    uint8_t device_key_press_ = 0;  // the XInput 1 event type of a device key press
    uint8_t keyboard_ = 0;          // the server's own keyboard device
};

}  // namespace quorvane::test
