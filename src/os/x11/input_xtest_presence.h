// While this system injects input into an X display it says so on that display: every live
// injector owns one of a few X selections named for the purpose. The X server gives up a
// selection when its owner's window or connection goes, so the sign vanishes with the
// injector even when its process dies.
//
// A window that reads its input through XInput2 ignores the events of the XTEST devices only
// while such an injector is present: what our own injection typed must not travel back to a
// host (a host and a viewer on one display would feed each other without end), while
// on-screen keyboards and other tools that type through XTEST must reach the window.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace quorvane::os {

// How many injectors can say so on one display at once.
inline constexpr size_t kInjectorSelections = 8;

// The name of the selection numbered `index` (from 0).
std::string injector_selection_name(size_t index);

// An injector's sign on its display, held for the injector's life.
class XInjectorSign {
  public:
    // On the injector's connection (kept open by the caller while the sign lives): makes an
    // unmapped window of its own the owner of the first selection no client owns.
    static Result<XInjectorSign> claim(xcb_connection_t* connection, xcb_window_t root);
    XInjectorSign(XInjectorSign&& other) noexcept;
    XInjectorSign& operator=(XInjectorSign&& other) noexcept;
    ~XInjectorSign();

    // The selection owned, from 0.
    size_t index() const { return index_; }

  private:
    XInjectorSign(xcb_connection_t* connection, xcb_window_t window, size_t index)
        : connection_(connection), window_(window), index_(index) {}
    void release();

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = XCB_NONE;
    size_t index_ = 0;
};

// Whether an injector of ours is present on a display, on a connection whose events the
// caller reads and hands to `handle`. Used by the one thread that reads them.
class XInjectorPresence {
  public:
    // Watches the selections' owners through XFixes (events reported on `root`); without
    // XFixes every `present` asks the server.
    explicit XInjectorPresence(xcb_connection_t* borrowed, xcb_window_t root);

    // Takes an XFixes selection event about our selections; false for any other event.
    bool handle(const xcb_generic_event_t* event);
    // Whether some injector of ours owns one of the selections, as of the last event handled.
    // A display that cannot be asked counts as having one: our own input is never sent on.
    bool present();

  private:
    bool ask_owners();

    xcb_connection_t* connection_ = nullptr;
    std::array<xcb_atom_t, kInjectorSelections> atoms_{};
    std::array<bool, kInjectorSelections> owned_{};
    bool atoms_known_ = false;
    bool watching_ = false;
    uint8_t xfixes_event_ = 0;
};

}  // namespace quorvane::os
