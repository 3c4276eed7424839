/*
 * Puts an icon in the desktop's notification area by serving D-Bus objects that the panel reads
 * and calls. open_status_icon connects, builds a DbusStatusIcon and exports its objects; show_icon
 * then claims a bus name and registers it with the watcher. After that the owner must keep calling
 * run_for: it dispatches incoming calls to Callbacks, which answer from options_ and run the
 * owner's handlers, then sleeps until the bus, wake or an extra descriptor has something. Other
 * threads may change the tooltip or send notices, since a mutex guards the bus and an eventfd
 * interrupts the sleep. Two free functions do one-shot jobs over a connection of their own.
 */
#include "os/systemd/status_icon_dbus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "common/system_error.h"
#include "os/systemd/system_bus.h"

namespace quorvane::os {
namespace {

// The watcher is given just a bus name at registration, and hosts then look for the item at this
// conventional path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the export and that reply must both use
// this constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// Prefers the peer's own message and falls back to the system text for the code. sd-bus returns
// negative errno values, hence the sign change: r = -2 is looked up as errno 2. `error` may be
// null when the failed call has no error slot.
Error bus_error(int r, const sd_bus_error* error) {
    if (error != nullptr && sd_bus_error_is_set(error) && error->message != nullptr) {
        return Error(error->message);
    }
    return Error(os_error_text(-r));
}

// The notification service may read a body as markup: its texts (a release title from the
// catalogue among them) are shown as they are written, never as tags or entities.
std::string escape_notice_markup(std::string_view text) {
    // One pass over the input, so the ampersands of entities written here are not escaped again.
    // The reserve is a lower bound: "R&D" grows from 3 characters to 7.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A passing notice of the notification service, its body escaped for the markup; its answer (the
// notice's number) is not waited for.
int send_notice(sd_bus* bus, const std::string& app_name, const std::string& app_icon,
                const std::string& title, const std::string& text) {
    // The arguments must follow the signature exactly, since sd-bus reads them as varargs. The
    // first 0 is the number of a notice to replace (none), the next two are element counts giving
    // empty action and hint arrays, and -1 leaves the display time to the service. The escaped
    // temporary lives until the call returns, by which time the message is built.
    return sd_bus_call_method_async(bus, nullptr, kNotificationsName, kNotificationsPath,
                                    kNotificationsName, "Notify", nullptr, nullptr, "susssasa{sv}i",
                                    app_name.c_str(), uint32_t{0}, app_icon.c_str(), title.c_str(),
                                    escape_notice_markup(text).c_str(), 0, 0, int32_t{-1});
}

class DbusStatusIcon;

// sd-bus callbacks reach the object through this table of friends.
struct Callbacks {
    static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply,
                        void* data, sd_bus_error*);
    static int activate(sd_bus_message* call, void* data, sd_bus_error*);
    static int ignore(sd_bus_message* call, void* data, sd_bus_error*);
    static int menu_property(sd_bus*, const char*, const char*, const char* name,
                             sd_bus_message* reply, void* data, sd_bus_error*);
    static int get_layout(sd_bus_message* call, void* data, sd_bus_error* error);
    static int get_group_properties(sd_bus_message* call, void* data, sd_bus_error*);
    static int get_property(sd_bus_message* call, void* data, sd_bus_error* error);
    static int event(sd_bus_message* call, void* data, sd_bus_error*);
    static int event_group(sd_bus_message* call, void* data, sd_bus_error*);
    static int about_to_show(sd_bus_message* call, void* data, sd_bus_error*);
    static int about_to_show_group(sd_bus_message* call, void* data, sd_bus_error*);
    static int show(sd_bus_message* call, void* data, sd_bus_error*);
    static int owner_changed(sd_bus_message* message, void* data, sd_bus_error*);
};

// Each signature here must match what Callbacks::property appends for that name; a new property
// that is not a string needs its own branch there, as unmatched names get an empty string. The
// offset 0 hands the callbacks the object pointer given at export, unshifted. Without the
// UNPRIVILEGED flag sd-bus would check the caller's privileges before running a method.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("Id", "s", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("Title", "s", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("Status", "s", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("IconName", "s", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", Callbacks::property, 0, 0),
    SD_BUS_PROPERTY("Menu", "o", Callbacks::property, 0, 0),
    SD_BUS_METHOD("Activate", "ii", "", Callbacks::activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", Callbacks::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", Callbacks::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", Callbacks::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// The menu side of the item. Hosts may fetch the whole tree, a group of entries or one property,
// so get_layout, get_group_properties and get_property must describe an entry in the same way.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", Callbacks::menu_property, 0, 0),
    SD_BUS_PROPERTY("TextDirection", "s", Callbacks::menu_property, 0, 0),
    SD_BUS_PROPERTY("Status", "s", Callbacks::menu_property, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "as", Callbacks::menu_property, 0, 0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", Callbacks::get_layout,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", Callbacks::get_group_properties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", Callbacks::get_property, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", Callbacks::event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", Callbacks::event_group,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", Callbacks::about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", Callbacks::about_to_show_group,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// Exported when single_copy_name is set; a second process reaches it through
// ask_status_owner_to_show.
const sd_bus_vtable kSingleCopyVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Show", "", "", Callbacks::show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Owns the bus connection and the eventfd from construction on. sd-bus keeps a raw pointer to this
// object in its slots, so the object must stay at one address until the destructor has released
// them.
class DbusStatusIcon final : public StatusIcon {
  public:
    DbusStatusIcon(sd_bus* bus, StatusIconOptions options, int wake_fd)
        : bus_(bus), options_(std::move(options)), wake_fd_(wake_fd) {
        // IconPixmap wants ARGB32 in network byte order.
        argb_.resize(options_.rgba.size());
        // Moves alpha to the front of each pixel: bytes 10 20 30 FF become FF 10 20 30. Testing i
        // + 3 against the size stops before an incomplete pixel and cannot wrap on an empty
        // buffer. With 10 bytes, pixels at 0 and 4 are converted and the last two bytes stay zero.
        for (size_t i = 0; i + 3 < options_.rgba.size(); i += 4) {
            argb_[i] = options_.rgba[i + 3];
            argb_[i + 1] = options_.rgba[i];
            argb_[i + 2] = options_.rgba[i + 1];
            argb_[i + 3] = options_.rgba[i + 2];
        }
        // Process 4242 gets org.kde.StatusNotifierItem-4242-1. The ending is fixed, so a process
        // can hold one such name at a time.
        item_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    }

    ~DbusStatusIcon() override {
        // Slots hold the bus: they go first.
        for (sd_bus_slot* slot : slots_) {
            // Releasing a slot withdraws its object, so sd-bus has no pointer to this one left
            // when the connection closes.
            sd_bus_slot_unref(slot);
        }
        // Still null if show_icon never got as far as the watch; sd-bus accepts that.
        sd_bus_slot_unref(watch_slot_);
        // Writes out what is still queued before closing. The bus daemon then drops any names the
        // connection held.
        sd_bus_flush_close_unref(bus_);
        ::close(wake_fd_);
    }

    // Objects go up before any name is requested, so whoever finds a name also finds something
    // answering behind it. Slots added before a failure stay in slots_ for the destructor.
    Status export_objects() {
        QV_TRY(add_object(kItemPath, kItemInterface, kItemVtable));
        QV_TRY(add_object(kMenuPath, kMenuInterface, kMenuVtable));
        if (!options_.single_copy_name.empty()) {
            QV_TRY(add_object(kSingleCopyPath, kSingleCopyInterface, kSingleCopyVtable));
            // Owned by another copy: that one answers; this one still shows its icon.
            sd_bus_request_name(bus_, options_.single_copy_name.c_str(), 0);
        }
        return {};
    }

    // Registers the item in a fixed order: own name, watch for new watchers, then the call to the
    // present watcher. It blocks for the watcher's answer; calls that arrive meanwhile are queued
    // and dispatched by the next run_for.
    Status show_icon() override {
        std::lock_guard lock(mutex_);
        // Removal is final: nothing sets removed_ back to false.
        if (removed_) {
            return fail("значок убран");
        }
        // The name must exist first, because it is all the watcher is told about where to find the
        // item.
        if (const int r = sd_bus_request_name(bus_, item_name_.c_str(), 0); r < 0) {
            return fail(bus_error(r, nullptr).context("имя значка на шине"));
        }
        // The watch survives a failed registration, so a later attempt must not add a second one,
        // which would register the item twice per watcher start.
        if (watch_slot_ == nullptr) {
            // A watcher that starts again (the panel restarted) gets the icon again.
            sd_bus_match_signal(bus_, &watch_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged",
                                Callbacks::owner_changed, this);
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(bus_, kStatusWatcherName, kWatcherPath, kStatusWatcherName,
                                         "RegisterStatusNotifierItem", &error, nullptr, "s",
                                         item_name_.c_str());
        if (r < 0) {
            // Read the message before sd_bus_error_free releases it.
            Error failure = bus_error(r, &error);
            sd_bus_error_free(&error);
            // Give the name back, so that a later show_icon can request it afresh.
            sd_bus_release_name(bus_, item_name_.c_str());
            return fail(std::move(failure));
        }
        // Set once the watcher has accepted the item. Tooltip signals, registration with a new
        // watcher and the name release in remove all depend on it.
        shown_ = true;
        return {};
    }

    // One turn of the owner's loop: dispatch what is pending, then sleep for at most `timeout`.
    // Input that ends the sleep is handled by the next call, so a single call is not enough to
    // answer a request.
    Status run_for(std::chrono::milliseconds timeout, std::span<const int> extra_fds) override {
        std::vector<pollfd> fds;
        {
            // Held while dispatching and reading the bus state, but released before poll;
            // otherwise set_tooltip or show_notice on another thread would block for the whole
            // sleep.
            std::lock_guard lock(mutex_);
            // sd_bus_process does one piece of work per call and returns 0 when none is left. It
            // has to be drained before poll, because messages already read from the socket no
            // longer make the descriptor readable.
            for (;;) {
                const int r = sd_bus_process(bus_, nullptr);
                if (r < 0) {
                    return fail(bus_error(r, nullptr).context("сеансовая шина D-Bus"));
                }
                if (r == 0) {
                    break;
                }
            }
            const int events = sd_bus_get_events(bus_);
            // The mask comes from sd-bus and includes POLLOUT when output is waiting. A negative
            // result would be a nonsense mask, so it is clamped to 0.
            fds.push_back({sd_bus_get_fd(bus_), static_cast<short>(std::max(events, 0)), 0});
            uint64_t until = 0;
            // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, with UINT64_MAX for
            // no deadline, so the current time has to come from the same clock.
            if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const uint64_t now_us =
                    uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
                // Rounded up to whole milliseconds: 1500 us left gives 2499 / 1000 = 2 ms.
                // Rounding down would wake the loop before the deadline and have it spin on zero
                // waits. A deadline already past gives 0, and the comparison keeps the unsigned
                // subtraction from wrapping.
                const auto bus_wait =
                    std::chrono::milliseconds(until > now_us ? (until - now_us + 999) / 1000 : 0);
                timeout = std::min(timeout, bus_wait);
            }
        }
        // Must stay the second entry, as the drain below looks at fds[1].
        fds.push_back({wake_fd_, POLLIN, 0});
        // Negative entries stand for no descriptor and are skipped. Extra descriptors just end the
        // sleep; reading them is left to the caller.
        for (int fd : extra_fds) {
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
        // A signal that interrupts the sleep counts as an ordinary early return. The revents
        // fields are then still the zeros set above, so nothing is drained.
        if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) < 0 &&
            errno != EINTR) {
            return fail(Error(os_error_text(errno)).context("ожидание шины D-Bus"));
        }
        uint64_t drained = 0;
        // One read returns the sum and resets the counter, so three wakes before it cost one pass.
        // Without the read the descriptor would stay readable and each later poll would return at
        // once.
        if ((fds[1].revents & POLLIN) != 0 && ::read(wake_fd_, &drained, sizeof drained) < 0) {
            // Nothing to do: the counter is emptied by whichever read gets it.
        }
        return {};
    }

    // Takes no lock, so it can be called while another thread is inside run_for. A wake sent
    // before the loop reaches poll is not lost: the counter keeps it.
    void wake() override {
        // An eventfd takes writes of 8 bytes, hence the 64-bit type.
        const uint64_t one = 1;
        if (::write(wake_fd_, &one, sizeof one) < 0) {
            // A full counter already wakes the loop.
        }
    }

    // Stores the text even while no icon is shown, since hosts read it later through the ToolTip
    // property. An unchanged text sends nothing.
    void set_tooltip(const std::string& text) override {
        {
            std::lock_guard lock(mutex_);
            if (text == options_.tooltip) {
                return;
            }
            options_.tooltip = text;
            // The signal carries no text: it tells hosts to read ToolTip again, so the new value
            // must be stored before it goes out.
            if (shown_ && !removed_) {
                sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", "");
            }
        }
        // The loop may be asleep with a poll mask computed before the signal was queued; waking it
        // gets any unsent output written. Done after the lock is released, so the woken thread
        // does not run straight into it.
        wake();
    }

    // Checks neither shown_ nor removed_, so a notice does not depend on the icon being visible. A
    // send failure is dropped.
    void show_notice(const std::string& title, const std::string& text) override {
        {
            std::lock_guard lock(mutex_);
            (void)send_notice(bus_, options_.title, options_.id, title, text);
        }
        wake();
    }

    // Takes the icon down but keeps the connection, the exported objects and the single-copy name,
    // which last until destruction. A second call does nothing.
    void remove() override {
        {
            std::lock_guard lock(mutex_);
            if (removed_) {
                return;
            }
            // Set before the name is released, so that owner_changed no longer registers the item
            // with a new watcher.
            removed_ = true;
            if (shown_) {
                // Hosts drop an item whose name goes away.
                sd_bus_release_name(bus_, item_name_.c_str());
                sd_bus_flush(bus_);
            }
        }
        wake();
    }

  private:
    friend struct Callbacks;

    // Passes `this` as the callbacks' data pointer; they cast it back to DbusStatusIcon. The slot
    // is kept because releasing it would withdraw the object.
    Status add_object(const char* path, const char* interface, const sd_bus_vtable* vtable) {
        sd_bus_slot* slot = nullptr;
        if (const int r = sd_bus_add_object_vtable(bus_, &slot, path, interface, vtable, this);
            r < 0) {
            return fail(bus_error(r, nullptr).context(std::string("объект ") + path));
        }
        slots_.push_back(slot);
        return {};
    }

    // Writes the a(iiay) value: one square picture, or an empty array when with_icon is false or
    // there are no pixels. The array is opened and closed in both cases, since the reply needs a
    // value of the declared type even when empty.
    int append_pixmaps(sd_bus_message* reply, bool with_icon) const {
        int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
        if (r >= 0 && with_icon && !argb_.empty()) {
            r = sd_bus_message_open_container(reply, 'r', "iiay");
            if (r >= 0) {
                r = sd_bus_message_append(reply, "ii", int32_t(options_.size),
                                          int32_t(options_.size));
            }
            if (r >= 0) {
                r = sd_bus_message_append_array(reply, 'y', argb_.data(), argb_.size());
            }
            if (r >= 0) {
                r = sd_bus_message_close_container(reply);
            }
        }
        return r < 0 ? r : sd_bus_message_close_container(reply);
    }

    // Returns the first entry with this id, or null. Id 0 denotes the root, which is no entry of
    // its own, so callers that accept the root test for 0 first. The pointer stays good because
    // the menu is not changed after construction.
    const StatusMenuItem* menu_item(int32_t id) const {
        for (const auto& item : options_.menu) {
            if (item.id == id) {
                return &item;
            }
        }
        return nullptr;
    }

    // The properties of one menu entry (id 0: the root) as a{sv}.
    int append_menu_properties(sd_bus_message* reply, int32_t id) const {
        int r = sd_bus_message_open_container(reply, 'a', "{sv}");
        // Does nothing once an append has failed, so the first error is the one returned. Booleans
        // are passed as int, the type sd-bus reads for "b".
        auto entry = [&](const char* key, const char* type, auto value) {
            if (r >= 0) {
                r = sd_bus_message_append(reply, "{sv}", key, type, value);
            }
        };
        if (id == 0) {
            entry("children-display", "s", "submenu");
        } else if (const StatusMenuItem* item = menu_item(id); item != nullptr) {
            // An empty label marks a separator. get_property and the click handlers use the same
            // test, so the rule has to change in all of them together.
            if (item->label.empty()) {
                entry("type", "s", "separator");
            } else {
                entry("label", "s", item->label.c_str());
                entry("enabled", "b", 1);
                entry("visible", "b", 1);
            }
        }
        return r < 0 ? r : sd_bus_message_close_container(reply);
    }

    // (ia{sv}av): the entry and, for the root, its children.
    int append_layout(sd_bus_message* reply, int32_t id) const {
        // The tree is two levels deep. For entries 1, 2 and 3 the root holds three children, each
        // written by a nested call with an id above 0 and so with an empty child list.
        int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
        if (r >= 0) {
            r = sd_bus_message_append(reply, "i", id);
        }
        if (r >= 0) {
            r = append_menu_properties(reply, id);
        }
        if (r >= 0) {
            r = sd_bus_message_open_container(reply, 'a', "v");
        }
        if (id == 0) {
            for (const auto& item : options_.menu) {
                // This also bounds the recursion: an entry with id 0 would make append_layout
                // write the root inside itself without end.
                if (item.id <= 0) {
                    continue;  // not an item: it would stand for the menu itself
                }
                if (r >= 0) {
                    r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
                }
                if (r >= 0) {
                    r = append_layout(reply, item.id);
                }
                if (r >= 0) {
                    r = sd_bus_message_close_container(reply);
                }
            }
        }
        // Two containers are still open here, closed innermost first: the child array, then the
        // struct.
        if (r >= 0) {
            r = sd_bus_message_close_container(reply);
        }
        return r < 0 ? r : sd_bus_message_close_container(reply);
    }

    sd_bus* bus_;
    StatusIconOptions options_;
    // The pixels as hosts want them, converted once in the constructor and sent as they are on
    // each IconPixmap read.
    std::vector<uint8_t> argb_;
    std::string item_name_;
    // Written by wake from any thread, drained by run_for.
    int wake_fd_;
    std::vector<sd_bus_slot*> slots_;
    sd_bus_slot* watch_slot_ = nullptr;
    // Guards the bus: callbacks run under it on the owner's thread, which may call back in.
    std::recursive_mutex mutex_;
    bool shown_ = false;
    // Goes from false to true once; from then on show_icon fails and tooltip changes are stored
    // without a signal.
    bool removed_ = false;
};

// Answers each read from options_ at that moment, which is how a changed tooltip reaches hosts.
// The type appended must be the one declared in kItemVtable.
int Callbacks::property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply,
                        void* data, sd_bus_error*) {
    const auto* icon = static_cast<DbusStatusIcon*>(data);
    const auto& o = icon->options_;
    const std::string_view n(name);
    if (n == "Category") {
        return sd_bus_message_append(reply, "s", "ApplicationStatus");
    }
    if (n == "Id") {
        return sd_bus_message_append(reply, "s", o.id.c_str());
    }
    if (n == "Title") {
        return sd_bus_message_append(reply, "s", o.title.c_str());
    }
    if (n == "Status") {
        return sd_bus_message_append(reply, "s", "Active");
    }
    if (n == "WindowId") {
        return sd_bus_message_append(reply, "i", int32_t{0});
    }
    if (n == "IconPixmap") {
        return icon->append_pixmaps(reply, true);
    }
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") {
        return icon->append_pixmaps(reply, false);
    }
    if (n == "ToolTip") {
        // The four fields are icon name, pictures, title and text. The tooltip goes into the title
        // field, and the others stay empty.
        int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
        if (r >= 0) {
            r = sd_bus_message_append(reply, "s", "");
        }
        if (r >= 0) {
            r = icon->append_pixmaps(reply, false);
        }
        if (r >= 0) {
            r = sd_bus_message_append(reply, "ss", o.tooltip.c_str(), "");
        }
        return r < 0 ? r : sd_bus_message_close_container(reply);
    }
    // False tells hosts that the item reacts to Activate, and is not just a holder for its menu.
    if (n == "ItemIsMenu") {
        return sd_bus_message_append(reply, "b", 0);
    }
    if (n == "Menu") {
        return sd_bus_message_append(reply, "o", kMenuPath);
    }
    return sd_bus_message_append(reply, "s", "");  // the icon, overlay and movie names
}

// Replies before running the handler, so the panel does not wait for whatever the owner does
// there. The handler runs with the mutex held on the run_for thread and may call the icon's
// methods, as the mutex is recursive.
int Callbacks::activate(sd_bus_message* call, void* data, sd_bus_error*) {
    const auto* icon = static_cast<DbusStatusIcon*>(data);
    const int r = sd_bus_reply_method_return(call, "");
    if (icon->options_.on_activate) {
        icon->options_.on_activate();
    }
    return r;
}

// Answers with an empty success, so hosts do not see an error for gestures without an action here.
int Callbacks::ignore(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "");
}

int Callbacks::menu_property(sd_bus*, const char*, const char*, const char* name,
                             sd_bus_message* reply, void*, sd_bus_error*) {
    const std::string_view n(name);
    if (n == "Version") {
        return sd_bus_message_append(reply, "u", uint32_t{3});
    }
    if (n == "TextDirection") {
        return sd_bus_message_append(reply, "s", "ltr");
    }
    if (n == "Status") {
        return sd_bus_message_append(reply, "s", "normal");
    }
    // IconThemePath, the one property left: an array with 0 elements.
    return sd_bus_message_append(reply, "as", 0);
}

// Sends the tree under `parent`, with 0 for the whole menu. An unknown id gets an error reply,
// which sd-bus makes from the filled-in error and the negative return.
int Callbacks::get_layout(sd_bus_message* call, void* data, sd_bus_error* error) {
    const auto* icon = static_cast<DbusStatusIcon*>(data);
    int32_t parent = 0;
    int32_t depth = 0;
    if (const int r = sd_bus_message_read(call, "ii", &parent, &depth); r < 0) {
        return r;
    }
    if (parent != 0 && icon->menu_item(parent) == nullptr) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
        // The layout revision can stay at 1 because the menu is fixed for the life of the object.
        r = sd_bus_message_append(reply, "u", uint32_t{1});
    }
    if (r >= 0) {
        r = icon->append_layout(reply, parent);
    }
    if (r >= 0) {
        // With a null bus, sd-bus uses the one the message belongs to. Sending takes its own
        // reference, so ours is dropped below on success and failure alike; unref also accepts the
        // null left by a failed creation.
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
}

int Callbacks::get_group_properties(sd_bus_message* call, void* data, sd_bus_error*) {
    const auto* icon = static_cast<DbusStatusIcon*>(data);
    const int32_t* ids = nullptr;
    size_t size = 0;
    if (const int r =
            sd_bus_message_read_array(call, 'i', reinterpret_cast<const void**>(&ids), &size);
        r < 0) {
        return r;
    }
    // The size is in bytes: 12 bytes are three ids. The ids point into the request's own buffer,
    // so they are copied out before the reply is built.
    std::vector<int32_t> wanted(ids, ids + size / sizeof(int32_t));
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
        r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    }
    for (int32_t id : wanted) {
        // Unknown ids are left out rather than failing the call: for 1, 99 and 3 the reply
        // describes 1 and 3.
        if (id != 0 && icon->menu_item(id) == nullptr) {
            continue;
        }
        if (r >= 0) {
            r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        }
        if (r >= 0) {
            r = sd_bus_message_append(reply, "i", id);
        }
        if (r >= 0) {
            r = icon->append_menu_properties(reply, id);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(reply);
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) {
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
}

// Gives out the same properties as append_menu_properties, one at a time. A labelled entry has
// label, enabled and visible; a separator has just type, so asking one for its label is an error.
// The root is refused, as menu_item finds no entry for it.
int Callbacks::get_property(sd_bus_message* call, void* data, sd_bus_error* error) {
    const auto* icon = static_cast<DbusStatusIcon*>(data);
    int32_t id = 0;
    const char* name = nullptr;
    if (const int r = sd_bus_message_read(call, "is", &id, &name); r < 0) {
        return r;
    }
    const StatusMenuItem* item = icon->menu_item(id);
    if (item == nullptr) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    }
    const std::string_view n(name);
    if (n == "label" && !item->label.empty()) {
        return sd_bus_reply_method_return(call, "v", "s", item->label.c_str());
    }
    if (n == "type" && item->label.empty()) {
        return sd_bus_reply_method_return(call, "v", "s", "separator");
    }
    if ((n == "enabled" || n == "visible") && !item->label.empty()) {
        return sd_bus_reply_method_return(call, "v", "b", 1);
    }
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such property");
}

// Acknowledges any kind of event and acts on clicks alone. Unknown ids and separators never reach
// on_menu_item.
int Callbacks::event(sd_bus_message* call, void* data, sd_bus_error*) {
    const auto* icon = static_cast<DbusStatusIcon*>(data);
    int32_t id = 0;
    const char* kind = nullptr;
    if (const int r = sd_bus_message_read(call, "is", &id, &kind); r < 0) {
        return r;
    }
    const bool clicked = std::strcmp(kind, "clicked") == 0;
    const int r = sd_bus_reply_method_return(call, "");
    const StatusMenuItem* item = icon->menu_item(id);
    if (clicked && item != nullptr && !item->label.empty() && icon->options_.on_menu_item) {
        icon->options_.on_menu_item(id);
    }
    return r;
}

// Reads the whole batch first, then replies, then runs the handlers in the order of the clicks. A
// malformed batch therefore fails before any handler has run.
int Callbacks::event_group(sd_bus_message* call, void* data, sd_bus_error*) {
    const auto* icon = static_cast<DbusStatusIcon*>(data);
    std::vector<int32_t> clicked;
    int r = sd_bus_message_enter_container(call, 'a', "(isvu)");
    while (r >= 0) {
        r = sd_bus_message_enter_container(call, 'r', "isvu");
        // 0 means the end of the array, a negative value a read error; the check after the loop
        // tells them apart.
        if (r <= 0) {
            break;
        }
        int32_t id = 0;
        const char* kind = nullptr;
        r = sd_bus_message_read(call, "is", &id, &kind);
        if (r >= 0 && std::strcmp(kind, "clicked") == 0) {
            clicked.push_back(id);
        }
        if (r >= 0) {
            // The event's data and timestamp are not used, but a struct must be read to its end
            // before it can be left.
            r = sd_bus_message_skip(call, "vu");
        }
        if (r >= 0) {
            r = sd_bus_message_exit_container(call);
        }
    }
    if (r < 0) {
        return r;
    }
    r = sd_bus_reply_method_return(call, "ai", 0);
    for (int32_t id : clicked) {
        const StatusMenuItem* item = icon->menu_item(id);
        if (item != nullptr && !item->label.empty() && icon->options_.on_menu_item) {
            icon->options_.on_menu_item(id);
        }
    }
    return r;
}

// False says the host's copy of the layout is still current, which holds because the menu does not
// change.
int Callbacks::about_to_show(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "b", 0);
}

// Two empty arrays: no entries need an update, and no ids are reported as failed.
int Callbacks::about_to_show_group(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "aiai", 0, 0);
}

// Runs in the copy that owns the single-copy name. It replies first, so the process that asked can
// finish without waiting for the handler.
int Callbacks::show(sd_bus_message* call, void* data, sd_bus_error*) {
    const auto* icon = static_cast<DbusStatusIcon*>(data);
    const int r = sd_bus_reply_method_return(call, "");
    if (icon->options_.on_show_request) {
        icon->options_.on_show_request();
    }
    return r;
}

// Runs from sd_bus_process inside run_for, with the mutex held, so shown_ and removed_ can be read
// directly. Returning 0 lets other handlers see the signal too.
int Callbacks::owner_changed(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* icon = static_cast<DbusStatusIcon*>(data);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0) {
        return 0;
    }
    // An empty new owner means the name was given up. When the panel restarts, the signal
    // announcing the loss is ignored and the one carrying the new owner leads to registration.
    if (std::strcmp(name, kStatusWatcherName) != 0 || new_owner[0] == '\0' || !icon->shown_ ||
        icon->removed_) {
        return 0;
    }
    // Fire and forget: a failure leaves the icon out until the next watcher.
    sd_bus_call_method_async(icon->bus_, nullptr, kStatusWatcherName, kWatcherPath,
                             kStatusWatcherName, "RegisterStatusNotifierItem", nullptr, nullptr,
                             "s", icon->item_name_.c_str());
    return 0;
}

}  // namespace

Result<std::unique_ptr<StatusIcon>> open_status_icon(StatusIconOptions options) {
    sd_bus* bus = QV_TRY(open_session_bus());
    // Non-blocking, so that neither a wake on a full counter nor a read of an empty one can hang
    // its thread.
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        // Saved first, because closing the bus may overwrite errno.
        const int e = errno;
        sd_bus_flush_close_unref(bus);
        return fail(Error(os_error_text(e)).context("eventfd"));
    }
    // The icon owns the bus and the descriptor from here, so if the export fails its destructor
    // cleans up both.
    auto icon = std::make_unique<DbusStatusIcon>(bus, std::move(options), wake_fd);
    QV_TRY(icon->export_objects());
    return std::unique_ptr<StatusIcon>(std::move(icon));
}

Status ask_status_owner_to_show(const std::string& name) {
    sd_bus* bus = QV_TRY(open_session_bus());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Blocks until the owner answers or the call fails. The reply has no content, so success
    // itself is the answer.
    const int r = sd_bus_call_method(bus, name.c_str(), kSingleCopyPath, kSingleCopyInterface,
                                     "Show", &error, nullptr, "");
    Status result;
    if (r < 0) {
        result = fail(bus_error(r, &error));
    }
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return result;
}

Status send_desktop_notice(const std::string& app_name, const std::string& app_icon,
                           const std::string& title, const std::string& text) {
    sd_bus* bus = QV_TRY(open_session_bus());
    int r = send_notice(bus, app_name, app_icon, title, text);
    if (r >= 0) {
        // Flushed explicitly because sd_bus_flush_close_unref returns no result, and a failed
        // write would go unnoticed.
        r = sd_bus_flush(bus);
    }
    sd_bus_flush_close_unref(bus);
    if (r < 0) {
        return fail(Error(os_error_text(-r)).context("уведомление не отправлено"));
    }
    return {};
}

}  // namespace quorvane::os
