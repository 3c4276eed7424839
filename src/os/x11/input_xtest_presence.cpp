#include "os/x11/input_xtest_presence.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "os/x11/x_connection.h"

namespace quorvane::os {
namespace {

constexpr uint32_t kOwnerEvents = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;

// The atoms of every selection, or nothing when the server does not give them.
Result<std::array<xcb_atom_t, kInjectorSelections>> selection_atoms(xcb_connection_t* c) {
    std::array<xcb_intern_atom_cookie_t, kInjectorSelections> cookies{};
    for (size_t i = 0; i < kInjectorSelections; ++i) {
        const std::string name = injector_selection_name(i);
        cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data());
    }
    std::array<xcb_atom_t, kInjectorSelections> atoms{};
    bool complete = true;
    for (size_t i = 0; i < kInjectorSelections; ++i) {
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
        complete = complete && reply;
        atoms[i] = reply ? reply->atom : XCB_NONE;
    }
    if (!complete) {
        return fail(x_request_error(c, "InternAtom", nullptr));
    }
    return atoms;
}

// The owners of every selection; nothing when an answer is missing.
Result<std::array<bool, kInjectorSelections>> selection_owners(
    xcb_connection_t* c, const std::array<xcb_atom_t, kInjectorSelections>& atoms) {
    std::array<xcb_get_selection_owner_cookie_t, kInjectorSelections> cookies{};
    for (size_t i = 0; i < kInjectorSelections; ++i) {
        cookies[i] = xcb_get_selection_owner(c, atoms[i]);
    }
    std::array<bool, kInjectorSelections> owned{};
    bool complete = true;
    for (size_t i = 0; i < kInjectorSelections; ++i) {
        XcbReply<xcb_get_selection_owner_reply_t> reply(
            xcb_get_selection_owner_reply(c, cookies[i], nullptr));
        complete = complete && reply;
        owned[i] = reply && reply->owner != XCB_NONE;
    }
    if (!complete) {
        return fail(x_request_error(c, "GetSelectionOwner", nullptr));
    }
    return owned;
}

}  // namespace

std::string injector_selection_name(size_t index) {
    return fmt::format("_QUORVANE_INPUT_INJECTOR_{}", index);
}

Result<XInjectorSign> XInjectorSign::claim(xcb_connection_t* c, xcb_window_t root) {
    const auto atoms = QV_TRY(selection_atoms(c));
    const xcb_window_t window = xcb_generate_id(c);
    QV_TRY(check_x_request(
        c,
        xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0,
                                  XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr),
        "CreateWindow"));
    XInjectorSign sign(c, window, 0);
    // Looking for a free selection and taking it is one step for the server: two injectors
    // that start at once never take the same one.
    xcb_grab_server(c);
    auto owned = selection_owners(c, atoms);
    std::optional<size_t> free;
    if (owned) {
        auto first_free = std::find(owned->begin(), owned->end(), false);
        if (first_free != owned->end()) {
            free = static_cast<size_t>(first_free - owned->begin());
            xcb_set_selection_owner(c, window, atoms[*free], XCB_CURRENT_TIME);
        }
    }
    xcb_ungrab_server(c);
    if (!owned) {
        return fail(owned.error());
    }
    if (!free) {
        return failf("на дисплее X уже работают {} программ ввода", kInjectorSelections);
    }
    sign.index_ = *free;
    // Owning is checked once, which also waits until the server has done both requests.
    XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms[*free]), nullptr));
    if (!owner || owner->owner != window) {
        return fail(x_request_error(c, "SetSelectionOwner", nullptr));
    }
    return sign;
}

XInjectorSign::XInjectorSign(XInjectorSign&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      window_(std::exchange(other.window_, XCB_NONE)),
      index_(other.index_) {}

XInjectorSign& XInjectorSign::operator=(XInjectorSign&& other) noexcept {
    if (this != &other) {
        release();
        connection_ = std::exchange(other.connection_, nullptr);
        window_ = std::exchange(other.window_, XCB_NONE);
        index_ = other.index_;
    }
    return *this;
}

XInjectorSign::~XInjectorSign() {
    release();
}

void XInjectorSign::release() {
    if (connection_ != nullptr && window_ != XCB_NONE &&
        xcb_connection_has_error(connection_) == 0) {
        // Destroying the owner window gives the selection up; once this returns the server
        // has done so, and windows of ours hear of it before any event that comes later.
        (void)check_x_request(connection_, xcb_destroy_window_checked(connection_, window_),
                              "DestroyWindow");
    }
    connection_ = nullptr;
    window_ = XCB_NONE;
}

XInjectorPresence::XInjectorPresence(xcb_connection_t* borrowed, xcb_window_t root)
    : connection_(borrowed) {
    xcb_connection_t* c = connection_;
    auto atoms = selection_atoms(c);
    if (!atoms) {
        return;
    }
    atoms_ = *atoms;
    atoms_known_ = true;
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes == nullptr || xfixes->present == 0) {
        return;
    }
    XcbReply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
        c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, 0), nullptr));
    if (!version || version->major_version < 1) {
        return;
    }
    for (xcb_atom_t atom : atoms_) {
        xcb_xfixes_select_selection_input(c, root, atom, kOwnerEvents);
    }
    // Asked after the events are chosen, so no change falls between the answer and them; an
    // event already queued that the answer includes changes nothing when it is handled.
    auto owned = selection_owners(c, atoms_);
    if (!owned) {
        return;
    }
    owned_ = *owned;
    xfixes_event_ = static_cast<uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
    watching_ = true;
}

bool XInjectorPresence::handle(const xcb_generic_event_t* event) {
    if (!watching_ || (event->response_type & 0x7F) != xfixes_event_) {
        return false;
    }
    const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    auto it = std::find(atoms_.begin(), atoms_.end(), notify->selection);
    if (it == atoms_.end()) {
        return false;
    }
    // A destroyed owner window or a closed owner connection leaves the selection unowned.
    owned_[static_cast<size_t>(it - atoms_.begin())] =
        notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
        notify->owner != XCB_NONE;
    return true;
}

bool XInjectorPresence::present() {
    if (!watching_) {
        return ask_owners();
    }
    return std::find(owned_.begin(), owned_.end(), true) != owned_.end();
}

bool XInjectorPresence::ask_owners() {
    if (!atoms_known_) {
        return true;
    }
    auto owned = selection_owners(connection_, atoms_);
    if (!owned) {
        return true;
    }
    return std::find(owned->begin(), owned->end(), true) != owned->end();
}

}  // namespace quorvane::os
