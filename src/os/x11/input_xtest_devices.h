// Tells the input this system injected itself apart from the user's own: XTest input reaches
// windows from the X server's "XTEST" slave devices, which XInput2 events name as their
// source device.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/error.h"
#include "os/x11/x_connection.h"

namespace quorvane::os {

class XtestDeviceFilter {
  public:
    // With a connection of its own to `display` (empty: $DISPLAY).
    static Result<XtestDeviceFilter> open(const std::string& display = {});
    // On a connection the caller owns, keeps open while the filter lives, and on which it
    // has already asked for XInput2 (XIQueryVersion), as any XInput2 event reader has.
    explicit XtestDeviceFilter(xcb_connection_t* borrowed) : connection_(borrowed) {}

    // Whether the XInput2 source device `sourceid` of an event is an XTEST device. Answers
    // are remembered per device; a device that cannot be asked about counts as not XTEST.
    bool is_xtest_device(uint16_t sourceid);
    // Forgets the remembered answers; call it on an XInput2 hierarchy change, since device
    // numbers are reused.
    void forget() { known_.clear(); }

  private:
    explicit XtestDeviceFilter(XcbConnectionPtr owned)
        : owned_(std::move(owned)), connection_(owned_.get()) {}
    bool ask(uint16_t sourceid);

    XcbConnectionPtr owned_;
    xcb_connection_t* connection_ = nullptr;
    xcb_atom_t xtest_property_ = XCB_NONE;
    std::map<uint16_t, bool> known_;
};

}  // namespace quorvane::os
