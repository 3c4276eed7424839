// The keyboard and mouse input of one X window, read through XInput2 on a connection of our
// own: unlike core events, XInput2 events name the device they came from, so input injected
// through XTest while an injector of ours is present on the display (input_xtest_presence.h)
// is told apart from the user's. Selecting these events on the window takes them away from
// the toolkit that created it; the window's own code feeds its widgets from here.
//
// A reader thread waits on the connection and calls `wake` after queuing events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quorvane::os {

struct XWindowInputEvent {
    enum class Type { KeyPress, KeyRelease, ButtonPress, ButtonRelease, Motion, Enter, Leave };
    Type type = Type::Motion;
    uint32_t detail = 0;  // the key code or the button
    double x = 0;         // pointer position relative to the window
    double y = 0;
    // The source device is one of the server's XTEST devices and an injector of ours was
    // present on the display when the event came: the event may be our own injection.
    bool injected = false;
    bool repeat = false;  // a key press repeated by the server
    uint8_t group = 0;    // keys: the keyboard group (layout) in effect, from 0
};

class XWindowInput {
  public:
    // Selects the input of `window` on `display` and starts the reader thread. The reader
    // calls `gone` (when given) once, as soon as it finds the window gone, then `wake`.
    static Result<std::unique_ptr<XWindowInput>> open(const std::string& display, uint32_t window,
                                                      std::function<void()> wake,
                                                      std::function<void()> gone = {});
    ~XWindowInput();
    XWindowInput(const XWindowInput&) = delete;
    XWindowInput& operator=(const XWindowInput&) = delete;

    // The events queued since the last call, oldest first.
    std::vector<XWindowInputEvent> take();
    // Grabs the keyboard for the window (every key comes here, the desktop's shortcuts
    // included), or lets it go.
    Status set_keyboard_grab(bool on);
    // Whether Caps Lock is locked on.
    bool caps_lock_on();
    // Why the window is no longer there ("окно закрыто другой программой", or the display went
    // away); nothing while it is. The reader calls `wake` when it finds out.
    std::optional<std::string_view> gone();

  private:
    struct Impl;
    explicit XWindowInput(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::os
