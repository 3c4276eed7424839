/*
 * Owns the clipboard of an X display and serves prepared data to whoever asks for it, if wanted
 * after a delay. own connects, creates a window, takes the selection and starts a thread only once
 * the ownership is confirmed. That thread runs serve, which queues incoming requests with the time
 * they fall due and lets answer reply to them. The destructor stops the thread and waits for it.
 */
#include "support/x11/x_selection_owner.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace quorvane::test {
namespace {

xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    return os::x_atom(c, name);
}

}  // namespace

std::unique_ptr<XSelectionOwner> XSelectionOwner::own(const std::string& display,
                                                      const std::string& target,
                                                      std::vector<uint8_t> data) {
    return own(display, {{target, std::move(data)}});
}

std::unique_ptr<XSelectionOwner> XSelectionOwner::own(
    const std::string& display, std::vector<std::pair<std::string, std::vector<uint8_t>>> targets,
    std::chrono::milliseconds answer_after) {
    std::unique_ptr<XSelectionOwner> owner(new XSelectionOwner());
    owner->answer_after_ = answer_after;
    int screen_number = 0;
    owner->connection_ = os::open_x_connection(display.c_str(), &screen_number);
    xcb_connection_t* c = owner->connection_.get();
    if (c == nullptr || xcb_connection_has_error(c) != 0) {
        return nullptr;
    }
    xcb_screen_t* screen = os::x_screen(c, screen_number);
    if (screen == nullptr) {
        return nullptr;
    }
    owner->window_ = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, owner->window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
    owner->clipboard_ = intern(c, "CLIPBOARD");
    owner->targets_ = intern(c, "TARGETS");
    // Filled before the thread starts and not changed afterwards, so the thread can read it
    // without a lock.
    for (auto& [target, data] : targets) {
        owner->targets_data_.emplace_back(intern(c, target), std::move(data));
    }
    xcb_set_selection_owner(c, owner->window_, owner->clipboard_, XCB_CURRENT_TIME);
    // Taking a selection brings no reply, so the owner is asked for to confirm it. On failure no
    // thread exists yet, and the destructor has nothing to join.
    os::XcbReply<xcb_get_selection_owner_reply_t> now(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, owner->clipboard_), nullptr));
    if (!now || now->owner != owner->window_) {
        return nullptr;
    }
    // The raw pointer stays valid for the thread because the destructor joins it before any member
    // is destroyed.
    owner->thread_ = std::thread([raw = owner.get()] { raw->serve(); });
    return owner;
}

XSelectionOwner::~XSelectionOwner() {
    // Must come before the join, or serve would go on. It looks at the flag after each wait, which
    // lasts 50 ms at most.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void XSelectionOwner::serve() {
    xcb_connection_t* c = connection_.get();
    pollfd watched{xcb_get_file_descriptor(c), POLLIN, 0};
    // Every request gets the same delay, so the queue is ordered by due time and looking at its
    // front is enough.
    std::deque<std::pair<std::chrono::steady_clock::time_point, xcb_selection_request_event_t>> due;
    while (!stop_ && xcb_connection_has_error(c) == 0) {
        (void)::poll(&watched, 1, due.empty() ? 50 : 5);
        // Empties xcb's whole queue, since events already read from the socket would not wake the
        // next poll. That poll waits only 5 ms while answers are pending, so they go out close to
        // their time.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
                // The request is copied, because the event is freed just below and the answer may
                // come much later.
                due.emplace_back(std::chrono::steady_clock::now() + answer_after_,
                                 *reinterpret_cast<xcb_selection_request_event_t*>(event));
            }
            std::free(event);
        }
        while (!due.empty() && due.front().first <= std::chrono::steady_clock::now()) {
            answer(due.front().second);
            due.pop_front();
        }
    }
}

// Writes the data into the requestor's property first and notifies it afterwards, as the requestor
// reads the property on that notice.
void XSelectionOwner::answer(const xcb_selection_request_event_t& request) {
    xcb_connection_t* c = connection_.get();
    // A requestor of the old kind names no property: the target is the property then.
    xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    const auto offered =
        std::find_if(targets_data_.begin(), targets_data_.end(),
                     [&](const auto& entry) { return entry.first == request.target; });
    // The list of targets names TARGETS itself and each offered type. Such a query is not counted
    // in served_.
    if (request.target == targets_) {
        std::vector<xcb_atom_t> listed = {targets_};
        for (const auto& entry : targets_data_) {
            listed.push_back(entry.first);
        }
        // With format 32 the length counts atoms, not bytes.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM,
                            32, static_cast<uint32_t>(listed.size()), listed.data());
    } else if (offered != targets_data_.end()) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, offered->first,
                            8, static_cast<uint32_t>(offered->second.size()),
                            offered->second.data());
        ++served_;
    } else {
        // A notice without a property tells the requestor that this target is refused.
        property = XCB_NONE;
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    // An event on the wire is always 32 bytes, while this struct is shorter. The zeroed buffer
    // keeps xcb from reading past its end.
    char event[32] = {};
    std::memcpy(event, &notify, sizeof notify);
    // With an empty event mask the event goes to the client that created the requestor window.
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, event);
    xcb_flush(c);
}

}  // namespace quorvane::test
