// A small X client for input tests: a window that takes the keyboard focus and records the
// XInput2 key, button and motion events it receives, with the key symbol each key press
// typed in the keyboard group in effect (looked up when the event arrives) and the event's
// source device.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::test {

struct XInputRecord {
    enum class Type { KeyPress, KeyRelease, ButtonPress, ButtonRelease, Motion };
    Type type = Type::Motion;
    uint32_t detail = 0;  // key code or button
    uint32_t keysym = 0;  // key events only
    uint16_t sourceid = 0;
    int32_t root_x = 0;
    int32_t root_y = 0;
};

class XInputRecorder {
  public:
    // A window at (x, y) of the given size on `display`, mapped and focused; null on failure.
    static std::unique_ptr<XInputRecorder> open(const std::string& display, int x, int y, int width,
                                                int height);
    ~XInputRecorder();
    XInputRecorder(const XInputRecorder&) = delete;
    XInputRecorder& operator=(const XInputRecorder&) = delete;

    // Reads events until `done` says so for the records so far or `timeout` passes; gives
    // every record read.
    std::vector<XInputRecord> read_until(
        const std::function<bool(const std::vector<XInputRecord>&)>& done,
        std::chrono::milliseconds timeout = std::chrono::seconds(120));

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t window() const { return window_; }

  private:
    XInputRecorder() = default;
    bool handle(xcb_generic_event_t* event, std::vector<XInputRecord>& records);
    uint32_t keysym_of(uint8_t keycode, bool shifted, uint8_t group);

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    uint8_t xinput_opcode_ = 0;
};

// The key press records' key symbols, in order.
std::vector<uint32_t> pressed_keysyms(const std::vector<XInputRecord>& records);
size_t count_of(const std::vector<XInputRecord>& records, XInputRecord::Type type);

}  // namespace quorvane::test
