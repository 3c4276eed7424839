/*
 * Opens a focused window on an X display and turns the XInput2 events it receives into plain
 * records. open does the whole setup and hands out a recorder only once the focus is confirmed.
 * read_until then pulls events from the connection and passes them to handle, which filters and
 * converts them and asks keysym_of for the symbol of a key. The two functions at the end condense
 * a list of records for comparison.
 */
#include "support/x11/x_input_recorder.h"

#include <poll.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <thread>

#include "os/x11/x_connection.h"

namespace quorvane::test {
namespace {

// Owns a reply that xcb allocated with malloc and frees it at the end of the scope; a null pointer
// is fine. It must not be copied, as both copies would free the same reply.
template <class T>
struct Freed {
    T* pointer;
    ~Freed() { free(pointer); }
    T* operator->() const { return pointer; }
    explicit operator bool() const { return pointer != nullptr; }
};

}  // namespace

std::unique_ptr<XInputRecorder> XInputRecorder::open(const std::string& display, int x, int y,
                                                     int width, int height) {
    // Owned from the start, so that every early return below also closes the connection.
    std::unique_ptr<XInputRecorder> recorder(new XInputRecorder());
    int screen_number = 0;
    recorder->connection_ =
        quorvane::os::open_x_connection(display.c_str(), &screen_number).release();
    xcb_connection_t* c = recorder->connection_;
    if (xcb_connection_has_error(c) != 0) {
        return nullptr;
    }
    // This data belongs to the connection's cache and must not be freed, unlike the replies.
    const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(c, &xcb_input_id);
    if (xinput == nullptr || xinput->present == 0) {
        return nullptr;
    }
    // Kept for handle, which uses it to tell XInput events from those of other extensions.
    recorder->xinput_opcode_ = xinput->major_opcode;
    // Announces version 2.2 to the server before any other XInput2 request is made.
    Freed<xcb_input_xi_query_version_reply_t> version{
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr)};
    if (!version) {
        return nullptr;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    recorder->window_ = xcb_generate_id(c);
    uint32_t values[] = {1};  // override-redirect: no window manager places it
    xcb_create_window(
        c, XCB_COPY_FROM_PARENT, recorder->window_, screen->root, static_cast<int16_t>(x),
        static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
    // The request expects the mask words directly behind the head, so both sit in one struct; the
    // 1 in the head is the number of such words.
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE |
                    XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE |
                    XCB_INPUT_XI_EVENT_MASK_MOTION};
    // Selected before the window is mapped, so that no event is missed once it is visible.
    xcb_input_xi_select_events(c, recorder->window_, 1, &selection.head);
    xcb_map_window(c, recorder->window_);
    // Focus can only go to a viewable window.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Waiting for the reply also flushes the requests above. After 200 tries with 10 ms
        // pauses, about two seconds, the loop gives up without an error of its own, and the focus
        // check below decides.
        Freed<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(
            c, xcb_get_window_attributes(c, recorder->window_), nullptr)};
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, recorder->window_, XCB_CURRENT_TIME);
    // Setting the focus brings no reply, so the focus is read back to learn whether the window
    // really got it.
    Freed<xcb_get_input_focus_reply_t> focus{
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)};
    if (!focus || focus->focus != recorder->window_) {
        return nullptr;
    }
    return recorder;
}

XInputRecorder::~XInputRecorder() {
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
}

// Looks up one key in the server's current mapping by a round trip, and gives 0 when there is no
// mapping. Events that arrive meanwhile stay in xcb's queue for read_until.
uint32_t XInputRecorder::keysym_of(uint8_t keycode, bool shifted, uint8_t group) {
    xcb_connection_t* c = connection_;
    Freed<xcb_get_keyboard_mapping_reply_t> mapping{
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, keycode, 1), nullptr)};
    if (!mapping) {
        return 0;
    }
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.pointer);
    // One key code was asked for, so this length is the number of columns of that key.
    int count = xcb_get_keyboard_mapping_keysyms_length(mapping.pointer);
    if (count == 0) {
        return 0;
    }
    // The core mapping holds the first two groups in columns 0 to 3; a key without symbols in
    // the second group types those of the first.
    int base = group == 1 && count > 3 && syms[2] != XCB_NO_SYMBOL ? 2 : 0;
    // Example: in group 1 with four filled columns, base is 2 and Shift picks column 3. Without a
    // shifted symbol the plain one is returned.
    if (shifted && count > base + 1 && syms[base + 1] != XCB_NO_SYMBOL) {
        return syms[base + 1];
    }
    return syms[base];
}

// Appends a record and returns true only for the five XInput event kinds below; anything else
// leaves the records alone. The event stays the caller's to free.
bool XInputRecorder::handle(xcb_generic_event_t* event, std::vector<XInputRecord>& records) {
    if ((event->response_type & 0x7F) != XCB_GE_GENERIC) {
        return false;
    }
    auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
    // Generic events are shared by extensions, and their type numbers mean something only together
    // with the opcode.
    if (generic->extension != xinput_opcode_) {
        return false;
    }
    // Key, button and motion events share one layout.
    auto* device = reinterpret_cast<xcb_input_button_press_event_t*>(event);
    XInputRecord record;
    switch (generic->event_type) {
        case XCB_INPUT_KEY_PRESS:
            record.type = XInputRecord::Type::KeyPress;
            break;
        case XCB_INPUT_KEY_RELEASE:
            record.type = XInputRecord::Type::KeyRelease;
            break;
        case XCB_INPUT_BUTTON_PRESS:
            record.type = XInputRecord::Type::ButtonPress;
            break;
        case XCB_INPUT_BUTTON_RELEASE:
            record.type = XInputRecord::Type::ButtonRelease;
            break;
        case XCB_INPUT_MOTION:
            record.type = XInputRecord::Type::Motion;
            break;
        default:
            return false;
    }
    record.detail = device->detail;
    record.sourceid = device->sourceid;
    // Positions are 16.16 fixed-point numbers: 6586368 is 100.5 and becomes 100.
    record.root_x = device->root_x >> 16;
    record.root_y = device->root_y >> 16;
    if (record.type == XInputRecord::Type::KeyPress ||
        record.type == XInputRecord::Type::KeyRelease) {
        // The effective modifiers include latched and locked ones, not just keys held down.
        bool shifted = (device->mods.effective & XCB_MOD_MASK_SHIFT) != 0;
        record.keysym =
            keysym_of(static_cast<uint8_t>(device->detail), shifted, device->group.effective);
    }
    records.push_back(record);
    return true;
}

// `done` is asked before anything is read, so a condition that already holds for an empty list
// returns at once. On a timeout or a lost connection the records so far are returned all the same,
// so the caller has to check them.
std::vector<XInputRecord> XInputRecorder::read_until(
    const std::function<bool(const std::vector<XInputRecord>&)>& done,
    std::chrono::milliseconds timeout) {
    std::vector<XInputRecord> records;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(records)) {
        xcb_generic_event_t* event = xcb_poll_for_event(connection_);
        if (event != nullptr) {
            // The result does not matter here: events that leave no record are freed too, and
            // `done` is simply asked again.
            handle(event, records);
            free(event);
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Reached only with an empty queue, so events already received are still read after the
        // deadline. Less than a full millisecond left counts as none.
        if (left.count() <= 0 || xcb_connection_has_error(connection_) != 0) {
            break;
        }
        pollfd waiter{xcb_get_file_descriptor(connection_), POLLIN, 0};
        // Sleeps until data arrives or the time is up. The result can be ignored because the loop
        // checks the queue, the clock and the connection again.
        poll(&waiter, 1, static_cast<int>(left.count()));
    }
    return records;
}

std::vector<uint32_t> pressed_keysyms(const std::vector<XInputRecord>& records) {
    std::vector<uint32_t> keysyms;
    for (const auto& record : records) {
        if (record.type == XInputRecord::Type::KeyPress) {
            // A press whose lookup failed adds 0, so there is one entry for each press.
            keysyms.push_back(record.keysym);
        }
    }
    return keysyms;
}

size_t count_of(const std::vector<XInputRecord>& records, XInputRecord::Type type) {
    size_t count = 0;
    for (const auto& record : records) {
        count += record.type == type ? 1 : 0;
    }
    return count;
}

}  // namespace quorvane::test
