/*
 * Decides whether an XInput2 source device belongs to XTest by asking the X server and caching the
 * answer by device number. A lookup goes to the cache first, then to the device's property, then
 * to its name. Each uncached lookup blocks on server round trips. The property's atom is kept
 * between lookups once the server has returned it.
 */
#include "os/x11/input_xtest_devices.h"

#include <xcb/xinput.h>

#include <cstring>
#include <string_view>

namespace quorvane::os {
namespace {

// The property the X server puts on the devices XTest input comes from.
constexpr std::string_view kXtestProperty = "XTEST Device";

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size check comes first because the unsigned subtraction would wrap for a shorter text.
    // With " XTEST pointer" (14 characters), "Virtual core XTEST pointer" (26) is compared from
    // position 12.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Result<XtestDeviceFilter> XtestDeviceFilter::open(const std::string& display) {
    XcbConnectionPtr connection = QV_TRY(connect_x_display(display, nullptr));
    // XInput2 requests need the client's version first (a borrowed connection has told it).
    xcb_connection_t* c = connection.get();
    XcbReply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr));
    if (!version || version->major_version < 2) {
        return fail("на дисплее X нет XInput2", ErrorKind::Unsupported);
    }
    return XtestDeviceFilter(std::move(connection));
}

bool XtestDeviceFilter::is_xtest_device(uint16_t sourceid) {
    if (auto it = known_.find(sourceid); it != known_.end()) {
        return it->second;
    }
    bool answer = ask(sourceid);
    // A lookup cut short by a broken connection also yields false, so that answer is not cached.
    if (xcb_connection_has_error(connection_) == 0) {
        known_[sourceid] = answer;
    }
    return answer;
}

bool XtestDeviceFilter::ask(uint16_t sourceid) {
    xcb_connection_t* c = connection_;
    if (c == nullptr || xcb_connection_has_error(c) != 0) {
        return false;
    }
    if (xtest_property_ == XCB_NONE) {
        // The 1 asks only for an existing atom: if there is none, the reply holds XCB_NONE and the
        // next lookup asks again.
        XcbReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
            c,
            xcb_intern_atom(c, 1, static_cast<uint16_t>(kXtestProperty.size()),
                            kXtestProperty.data()),
            nullptr));
        if (atom) {
            xtest_property_ = atom->atom;
        }
    }
    // The server marks its XTest devices with the property.
    if (xtest_property_ != XCB_NONE) {
        XcbReply<xcb_input_xi_get_property_reply_t> property(xcb_input_xi_get_property_reply(
            c,
            xcb_input_xi_get_property(c, sourceid, 0, xtest_property_, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                      1),
            nullptr));
        // Only the type matters, not the value: XCB_NONE means the device lacks the property.
        if (property && property->type != XCB_NONE) {
            return true;
        }
    }
    // Servers without the property still name the devices "<master> XTEST pointer/keyboard".
    XcbReply<xcb_input_xi_query_device_reply_t> devices(
        xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, sourceid), nullptr));
    if (!devices) {
        return false;
    }
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
        // XIQueryDevice takes 0 and 1 as "all devices" and "all masters", so the reply can list
        // devices with other numbers.
        if (it.data->deviceid != sourceid) {
            continue;
        }
        std::string_view name(xcb_input_xi_device_info_name(it.data),
                              static_cast<size_t>(xcb_input_xi_device_info_name_length(it.data)));
        return ends_with(name, " XTEST pointer") || ends_with(name, " XTEST keyboard");
    }
    return false;
}

}  // namespace quorvane::os
