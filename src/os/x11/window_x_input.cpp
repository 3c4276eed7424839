/*
 * Reads one window's input over a private XInput2 connection. A reader thread turns device events
 * into XWindowInputEvent records, queues them under a mutex and calls `wake`; the owner drains
 * them with take(). Grabs and the Caps Lock query use the same connection from the caller's
 * thread, then write to an eventfd so that the reader looks at the connection's queue again. The
 * window and the callbacks must be set before init() starts the thread, since the reader uses them
 * without a lock. Destruction joins the reader before the descriptor and the connection are
 * released.
 */
#include "os/x11/window_x_input.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "os/x11/input_xtest_devices.h"
#include "os/x11/input_xtest_presence.h"
#include "os/x11/x_connection.h"

namespace quorvane::os {
namespace {

constexpr std::string_view kLogTarget = "quorvane::win::window";

constexpr uint32_t kWindowEvents =
    XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE |
    XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE |
    XCB_INPUT_XI_EVENT_MASK_MOTION | XCB_INPUT_XI_EVENT_MASK_ENTER | XCB_INPUT_XI_EVENT_MASK_LEAVE;
// A grab carries its own event mask. Keys suffice: only the keyboard is grabbed, so pointer events
// still come through the window's selection.
constexpr uint32_t kGrabEvents =
    XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;

// XInput2 sends coordinates as signed 16.16 fixed point: 98304 gives 1.5, -32768 gives -0.5.
double from_fixed(int32_t value) {
    return static_cast<double>(value) / 65536.0;
}

// The request reads the mask words from directly behind the header, so the two fields must stay
// adjacent; a mask length of 1 in the header counts the single 32-bit word.
struct EventMask {
    xcb_input_event_mask_t head;
    uint32_t mask;
};

}  // namespace

// `connection` is declared first so that it is destroyed last, after `xtest` and `injector`, which
// are built on it.
struct XWindowInput::Impl {
    XcbConnectionPtr connection;
    xcb_window_t window = XCB_NONE;
    uint8_t xinput_opcode = 0;
    // Used by the reader thread only.
    std::optional<XtestDeviceFilter> xtest;
    std::optional<XInjectorPresence> injector;
    // By key code, whether the key's last press may have been our own injection. The server
    // repeats a held key in the master keyboard's name, not the XTEST device's, so a repeat
    // takes the answer of the press it repeats: a key our injection holds down must not come
    // back as typed once it starts repeating.
    std::array<bool, 256> injected_press{};
    // Both callbacks run on the reader thread with the mutex released, so they may call take() or
    // gone(). They must not destroy the XWindowInput: the reader would be joining itself.
    std::function<void()> wake;
    std::function<void()> on_gone;
    // Written to stop the reader, or to make it look again: a reply that another thread
    // waited for may have read events into the connection's queue without the reader seeing
    // its descriptor become readable.
    int nudge_fd = -1;
    std::atomic<bool> stopping{false};
    std::thread reader;

    // Guards `queue` and `gone`, which the reader fills and the owner's threads read.
    std::mutex mutex;
    std::vector<XWindowInputEvent> queue;
    // Views a string literal; a reason built at run time would dangle here.
    std::optional<std::string_view> gone;

    // The device the grab was taken on, so that the release names the same one. grab() uses it
    // without the mutex: calls to set_keyboard_grab() must not overlap.
    std::optional<uint16_t> grabbed_keyboard;

    xcb_connection_t* c() const { return connection.get(); }

    // After a failed init() there is no thread to join and perhaps no descriptor. The flag is set
    // before the nudge, or the woken reader could see it still false and go back to sleep.
    ~Impl() {
        if (reader.joinable()) {
            stopping = true;
            nudge();
            reader.join();
        }
        if (nudge_fd >= 0) {
            ::close(nudge_fd);
        }
    }

    // Nudges add up in the eventfd's counter, so several before the reader wakes cost one wake-up.
    // The result can be ignored: a write refused because the counter is full leaves the descriptor
    // readable anyway.
    void nudge() const {
        uint64_t one = 1;
        ssize_t written = ::write(nudge_fd, &one, sizeof one);
        (void)written;
    }

    // The thread starts as the last step, when everything it touches is in place; an earlier
    // failure returns with no reader running.
    Status init(const std::string& display) {
        connection = QV_TRY(connect_x_display(display, nullptr));
        // This reply belongs to the connection's cache and must not be freed, unlike those held in
        // XcbReply.
        const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(c(), &xcb_input_id);
        if (xinput == nullptr || xinput->present == 0) {
            return fail("на дисплее X нет XInput2", ErrorKind::Unsupported);
        }
        xinput_opcode = xinput->major_opcode;
        // XInput2 wants the client to announce its version before other requests. 2.2 is asked
        // for, but a server answering 2.0 passes the check too.
        XcbReply<xcb_input_xi_query_version_reply_t> version(
            xcb_input_xi_query_version_reply(c(), xcb_input_xi_query_version(c(), 2, 2), nullptr));
        if (!version || version->major_version < 2) {
            return fail("на дисплее X нет XInput2", ErrorKind::Unsupported);
        }
        xtest.emplace(c());
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c())).data;
        // Known before the window's first event: whether an XTEST event may be ours is
        // decided by what was known when it came.
        injector.emplace(c(), screen->root);
        // The window's end: another client may destroy it under its owner. Another client's
        // core event mask on the window is its own, so the toolkit's stays as it was.
        const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // Sent unchecked: a window that does not exist makes the checked selection below fail as
        // well.
        xcb_change_window_attributes(c(), window, XCB_CW_EVENT_MASK, &structure);
        // Selecting on the master devices delivers input under the master, while `sourceid` still
        // names the physical or XTEST device behind it, which injected() relies on.
        EventMask selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, kWindowEvents};
        QV_TRY(check_x_request(c(),
                               xcb_input_xi_select_events_checked(c(), window, 1, &selection.head),
                               "XISelectEvents"));
        // Device numbers are reused: forget what was learnt about them when devices change.
        EventMask hierarchy{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
        xcb_input_xi_select_events(c(), screen->root, 1, &hierarchy.head);
        // The hierarchy selection has no reply to wait for, and the reader's polling does not
        // flush; without this it could stay in the output buffer.
        xcb_flush(c());
        nudge_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (nudge_fd < 0) {
            return fail("eventfd", ErrorKind::Io);
        }
        reader = std::thread([this] { read_loop(); });
        return {};
    }

    // Drains the connection's queue before each sleep, because replies awaited in init() or on
    // another thread may have left events there while the descriptor has nothing to read.
    void read_loop() {
        pollfd waits[2] = {{xcb_get_file_descriptor(c()), POLLIN, 0}, {nudge_fd, POLLIN, 0}};
        while (!stopping) {
            bool queued = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(c())) {
                // `|=` keeps handle() running for every event; a short-circuiting `||` would skip
                // the rest after the first one queued. Three events queued in one pass give a
                // single wake().
                queued |= handle(event);
                free(event);
            }
            if (queued && wake) {
                wake();
            }
            // xcb_poll_for_event() returns null both for an empty queue and for a broken
            // connection, so the two are told apart here, after the events already received have
            // been delivered.
            if (xcb_connection_has_error(c()) != 0) {
                log_warn(kLogTarget, "ввод окна: соединение с дисплеем X разорвано");
                mark_gone("соединение с дисплеем X разорвано");
                return;
            }
            // Sleeps without a timeout until the server sends data or nudge() writes. A signal
            // only sends the loop round again.
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if ((waits[1].revents & POLLIN) != 0) {
                // Reading resets the counter to zero; otherwise poll() would return at once every
                // time and the loop would spin.
                uint64_t count = 0;
                ssize_t got = ::read(nudge_fd, &count, sizeof count);
                (void)got;
            }
        }
    }

    // Whether an event from `sourceid` may be our own injection.
    bool injected(uint16_t sourceid) {
        // The XTEST device alone proves nothing, as other programs inject through it too; an
        // injector of ours must also be present.
        return xtest->is_xtest_device(sourceid) && injector->present();
    }

    // Remembers the first reason the window went and tells its owner.
    void mark_gone(std::string_view reason) {
        {
            // The inner scope releases the lock before the callbacks, which may take it again. If
            // the window is destroyed and the connection breaks later, the first reason stays and
            // nothing is called twice.
            std::lock_guard lock(mutex);
            if (gone) {
                return;
            }
            gone = reason;
        }
        if (on_gone) {
            on_gone();
        }
        if (wake) {
            wake();
        }
    }

    // Returns true only when an event was queued. The injector tracker sees each event first, so
    // that its state is current when injected() asks for it.
    bool handle(xcb_generic_event_t* event) {
        if (injector->handle(event)) {
            return false;
        }
        // The top bit only marks events sent by another client: 0x91 masked with 0x7F is 0x11,
        // DestroyNotify.
        if ((event->response_type & 0x7F) == XCB_DESTROY_NOTIFY &&
            reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window) {
            mark_gone("окно закрыто другой программой");
            return false;
        }
        if ((event->response_type & 0x7F) != XCB_GE_GENERIC) {
            return false;
        }
        auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        // Event type numbers are private to each extension, so the opcode must match before the
        // type means anything.
        if (generic->extension != xinput_opcode) {
            return false;
        }
        XWindowInputEvent out;
        switch (generic->event_type) {
            case XCB_INPUT_HIERARCHY:
                xtest->forget();
                return false;
            case XCB_INPUT_ENTER:
            case XCB_INPUT_LEAVE: {
                auto* crossing = reinterpret_cast<xcb_input_enter_event_t*>(event);
                out.type = generic->event_type == XCB_INPUT_ENTER ? XWindowInputEvent::Type::Enter
                                                                  : XWindowInputEvent::Type::Leave;
                out.x = from_fixed(crossing->event_x);
                out.y = from_fixed(crossing->event_y);
                out.injected = injected(crossing->sourceid);
                break;
            }
            case XCB_INPUT_KEY_PRESS:
            case XCB_INPUT_KEY_RELEASE:
            case XCB_INPUT_BUTTON_PRESS:
            case XCB_INPUT_BUTTON_RELEASE:
            case XCB_INPUT_MOTION: {
                // Key, button and motion events share one layout.
                auto* device = reinterpret_cast<xcb_input_button_press_event_t*>(event);
                switch (generic->event_type) {
                    case XCB_INPUT_KEY_PRESS:
                        out.type = XWindowInputEvent::Type::KeyPress;
                        out.repeat = (device->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT) != 0;
                        out.group = device->group.effective;
                        break;
                    case XCB_INPUT_KEY_RELEASE:
                        out.type = XWindowInputEvent::Type::KeyRelease;
                        out.group = device->group.effective;
                        break;
                    case XCB_INPUT_BUTTON_PRESS:
                        out.type = XWindowInputEvent::Type::ButtonPress;
                        break;
                    case XCB_INPUT_BUTTON_RELEASE:
                        out.type = XWindowInputEvent::Type::ButtonRelease;
                        break;
                    default:
                        out.type = XWindowInputEvent::Type::Motion;
                        break;
                }
                out.detail = device->detail;
                out.x = from_fixed(device->event_x);
                out.y = from_fixed(device->event_y);
                // Say key 38 is pressed by our injection: true is stored. Its repeats name the
                // master keyboard as source, yet read true from the table. `detail` is 32 bits
                // wide, hence the bounds checks.
                out.injected = out.repeat && out.detail < injected_press.size()
                                   ? injected_press[out.detail]
                                   : injected(device->sourceid);
                if (out.detail < injected_press.size() &&
                    (out.type == XWindowInputEvent::Type::KeyPress ||
                     out.type == XWindowInputEvent::Type::KeyRelease)) {
                    // A repeat writes back the answer it has just read, so a long run of repeats
                    // keeps it; a release clears it.
                    injected_press[out.detail] =
                        out.type == XWindowInputEvent::Type::KeyPress && out.injected;
                }
                break;
            }
            default:
                return false;
        }
        std::lock_guard lock(mutex);
        queue.push_back(out);
        return true;
    }

    // Asked anew for each grab, since device numbers can change; with several master keyboards the
    // first one listed is used.
    Result<uint16_t> master_keyboard() {
        XcbReply<xcb_input_xi_query_device_reply_t> devices(xcb_input_xi_query_device_reply(
            c(), xcb_input_xi_query_device(c(), XCB_INPUT_DEVICE_ALL_MASTER), nullptr));
        if (!devices) {
            return fail(x_request_error(c(), "XIQueryDevice", nullptr));
        }
        for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem > 0;
             xcb_input_xi_device_info_next(&it)) {
            if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) {
                return it.data->deviceid;
            }
        }
        return fail("на дисплее X нет клавиатуры", ErrorKind::NotFound);
    }

    Status grab(bool on) {
        if (!on) {
            if (grabbed_keyboard) {
                // An ungrab has no reply, so it needs the explicit flush; the grab below is
                // flushed by waiting for its reply.
                xcb_input_xi_ungrab_device(c(), XCB_CURRENT_TIME, *grabbed_keyboard);
                xcb_flush(c());
                grabbed_keyboard.reset();
            }
            return {};
        }
        if (grabbed_keyboard) {
            return {};
        }
        uint16_t keyboard = QV_TRY(master_keyboard());
        uint32_t mask = kGrabEvents;
        XcbReply<xcb_generic_error_t> error;
        xcb_generic_error_t* raw_error = nullptr;
        // Asynchronous modes keep both the keyboard and its paired pointer from freezing during
        // the grab.
        XcbReply<xcb_input_xi_grab_device_reply_t> reply(xcb_input_xi_grab_device_reply(
            c(),
            xcb_input_xi_grab_device(c(), window, XCB_CURRENT_TIME, XCB_NONE, keyboard,
                                     XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, 0,
                                     1, &mask),
            &raw_error));
        // xcb allocates the error and hands it out as a raw pointer; the owner frees it on every
        // return below.
        error.reset(raw_error);
        if (!reply) {
            return fail(x_request_error(c(), "XIGrabDevice", error.get()));
        }
        // A reply can still be a refusal, for example status 1 when another client holds the grab.
        // `grabbed_keyboard` then stays empty, so the next call tries again.
        if (reply->status != XCB_GRAB_STATUS_SUCCESS) {
            return failf("XIGrabDevice: состояние {}", reply->status);
        }
        grabbed_keyboard = keyboard;
        return {};
    }
};

XWindowInput::XWindowInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting `impl_` needs the complete Impl.
XWindowInput::~XWindowInput() = default;

// The reader is already running before this returns, so either callback may fire while the caller
// does not have the object yet.
Result<std::unique_ptr<XWindowInput>> XWindowInput::open(const std::string& display,
                                                         uint32_t window,
                                                         std::function<void()> wake,
                                                         std::function<void()> gone) {
    auto impl = std::make_unique<Impl>();
    impl->window = window;
    impl->wake = std::move(wake);
    impl->on_gone = std::move(gone);
    QV_TRY_CTX(impl->init(display), "ввод окна");
    return std::unique_ptr<XWindowInput>(new XWindowInput(std::move(impl)));
}

std::vector<XWindowInputEvent> XWindowInput::take() {
    std::lock_guard lock(impl_->mutex);
    return std::exchange(impl_->queue, {});
}

Status XWindowInput::set_keyboard_grab(bool on) {
    // The nudge follows failures too, since waiting for a reply may have queued events either way.
    Status status = impl_->grab(on);
    impl_->nudge();
    return status;
}

std::optional<std::string_view> XWindowInput::gone() {
    std::lock_guard lock(impl_->mutex);
    return impl_->gone;
}

// Makes a round trip to the server; no answer counts as off. The pointer reply's mask carries the
// modifiers along with the buttons.
bool XWindowInput::caps_lock_on() {
    xcb_connection_t* c = impl_->c();
    XcbReply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, impl_->window), nullptr));
    impl_->nudge();
    return pointer && (pointer->mask & XCB_MOD_MASK_LOCK) != 0;
}

}  // namespace quorvane::os
