/*
 * Plays the desktop's side of tray icons and notifications: it records item registrations, notices
 * and tooltip signals, and can query and click an application's item as a panel would. Two bus
 * connections split the work. The service connection belongs to its own thread, whose callbacks
 * fill the records under one mutex. The panel connection makes blocking calls from the test's
 * side, one at a time under a second mutex, so the fake can still answer the application while
 * such a call waits.
 */
#include "support/systemd/fake_notification_area.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>

namespace quorvane::test {

namespace {
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
}  // namespace

struct FakeNotificationArea::Access {
    static int register_item(sd_bus_message* call, void* data, sd_bus_error*) {
        auto* area = static_cast<FakeNotificationArea*>(data);
        const char* service = nullptr;
        if (const int r = sd_bus_message_read(call, "s", &service); r < 0) {
            return r;
        }
        {
            std::lock_guard lock(area->mutex_);
            // Stores the argument exactly as the item sent it, before the reply goes out: once the
            // caller has its answer, the record is there.
            area->registered_.emplace_back(service);
        }
        return sd_bus_reply_method_return(call, "");
    }
    static int notify(sd_bus_message* call, void* data, sd_bus_error*) {
        auto* area = static_cast<FakeNotificationArea*>(data);
        const char* app = nullptr;
        uint32_t replaces = 0;
        const char* icon = nullptr;
        const char* title = nullptr;
        const char* text = nullptr;
        // Reads only the leading five of the eight arguments; actions, hints and timeout stay
        // unread.
        if (const int r = sd_bus_message_read(call, "susss", &app, &replaces, &icon, &title, &text);
            r < 0) {
            return r;
        }
        uint32_t number = 0;
        {
            std::lock_guard lock(area->mutex_);
            area->notices_.push_back({app, title, text});
            // The new count serves as the notification ID, so the first notice gets 1 and the
            // second 2. The ID to replace is ignored: a replacement is appended as another notice.
            number = uint32_t(area->notices_.size());
        }
        return sd_bus_reply_method_return(call, "u", number);
    }
    static int capabilities(sd_bus_message* call, void*, sd_bus_error*) {
        // sd-bus takes an array as its length followed by its elements, here one string.
        return sd_bus_reply_method_return(call, "as", 1, "body");
    }
    static int tooltip_signal(sd_bus_message*, void* data, sd_bus_error*) {
        auto* area = static_cast<FakeNotificationArea*>(data);
        std::lock_guard lock(area->mutex_);
        ++area->tooltip_signals_;
        // Zero lets sd-bus offer the signal to further handlers.
        return 0;
    }
};

namespace {
const sd_bus_vtable kWatcherVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "",
                  FakeNotificationArea::Access::register_item, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kNotificationsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", FakeNotificationArea::Access::notify,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", FakeNotificationArea::Access::capabilities,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
}  // namespace

FakeNotificationArea::FakeNotificationArea(const std::string& bus_address, bool with_watcher)
    : panel_(connect_bus_client(bus_address)), service_(bus_address) {
    sd_bus* bus = service_.bus();
    if (bus == nullptr || panel_ == nullptr) {
        return;
    }
    // The interface name doubles as the bus name to own. The object is added first, so whoever
    // sees the name can already call it.
    auto add = [&](const char* path, const char* interface, const sd_bus_vtable* vtable) {
        sd_bus_slot* slot = nullptr;
        const int r = sd_bus_add_object_vtable(bus, &slot, path, interface, vtable, this);
        service_.keep(slot);
        return r >= 0 && sd_bus_request_name(bus, interface, 0) >= 0;
    };
    bool added = add("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                     kNotificationsVtable);
    // Without the watcher its name stays unowned on this connection, which gives the application a
    // desktop that has no tray.
    if (with_watcher) {
        added =
            added && add("/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kWatcherVtable);
    }
    // No sender or path is given, so the signal counts from any item. The slot stays null if an
    // earlier step failed, which keep() accepts.
    sd_bus_slot* match = nullptr;
    added = added && sd_bus_match_signal(bus, &match, nullptr, nullptr, kItemInterface,
                                         "NewToolTip", Access::tooltip_signal, this) >= 0;
    service_.keep(match);
    if (!added) {
        return;
    }
    // Started last, because from here on the thread processes the service connection.
    service_.start();
}

FakeNotificationArea::~FakeNotificationArea() {
    sd_bus_flush_close_unref(panel_);
}

std::vector<std::string> FakeNotificationArea::registered() {
    std::lock_guard lock(mutex_);
    return registered_;
}

std::vector<FakeNotice> FakeNotificationArea::notices() {
    std::lock_guard lock(mutex_);
    return notices_;
}

int FakeNotificationArea::tooltip_signals() {
    std::lock_guard lock(mutex_);
    return tooltip_signals_;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout.
// Neither mutex is held meanwhile, which lets it call the locking getters.
bool FakeNotificationArea::wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string FakeNotificationArea::item_string(const std::string& item, const char* property) {
    std::lock_guard lock(panel_mutex_);
    char* value = nullptr;
    if (sd_bus_get_property_string(panel_, item.c_str(), kItemPath, kItemInterface, property,
                                   nullptr, &value) < 0) {
        return "<error>";
    }
    std::string out(value);
    // The string was allocated by sd-bus for the caller, so it is copied and then freed.
    free(value);
    return out;
}

std::string FakeNotificationArea::item_tooltip(const std::string& item) {
    std::lock_guard lock(panel_mutex_);
    sd_bus_message* reply = nullptr;
    std::string out = "<error>";
    const char* icon = nullptr;
    const char* title = nullptr;
    const char* text = nullptr;
    // A tooltip is a structure of icon name, pixmaps, title and text. Fields must be consumed in
    // that order, so the pixmaps are skipped to reach the title, the only part returned.
    if (sd_bus_get_property(panel_, item.c_str(), kItemPath, kItemInterface, "ToolTip", nullptr,
                            &reply, "(sa(iiay)ss)") >= 0 &&
        sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") >= 0 &&
        sd_bus_message_read(reply, "s", &icon) >= 0 && sd_bus_message_skip(reply, "a(iiay)") >= 0 &&
        sd_bus_message_read(reply, "ss", &title, &text) >= 0) {
        // The title points into the reply, so it has to be copied before the reply is released.
        out = title;
    }
    sd_bus_message_unref(reply);
    return out;
}

bool FakeNotificationArea::item_pixmap(const std::string& item, int32_t& width, int32_t& height,
                                       std::vector<uint8_t>& argb) {
    std::lock_guard lock(panel_mutex_);
    sd_bus_message* reply = nullptr;
    const void* bytes = nullptr;
    size_t size = 0;
    // Entering a container gives 0 when there is nothing to enter, so an empty pixmap list counts
    // as failure here. Only the first image is read. On failure argb is untouched, though width
    // and height may already have been written.
    const bool ok = sd_bus_get_property(panel_, item.c_str(), kItemPath, kItemInterface,
                                        "IconPixmap", nullptr, &reply, "a(iiay)") >= 0 &&
                    sd_bus_message_enter_container(reply, 'a', "(iiay)") > 0 &&
                    sd_bus_message_enter_container(reply, 'r', "iiay") > 0 &&
                    sd_bus_message_read(reply, "ii", &width, &height) >= 0 &&
                    sd_bus_message_read_array(reply, 'y', &bytes, &size) >= 0;
    if (ok) {
        const auto* first = static_cast<const uint8_t*>(bytes);
        argb.assign(first, first + size);
    }
    sd_bus_message_unref(reply);
    return ok;
}

std::vector<MenuEntry> FakeNotificationArea::menu(const std::string& item) {
    std::lock_guard lock(panel_mutex_);
    std::vector<MenuEntry> out;
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    if (sd_bus_get_property(panel_, item.c_str(), kItemPath, kItemInterface, "Menu", nullptr,
                            &reply, "o") < 0 ||
        sd_bus_message_read(reply, "o", &path) < 0) {
        sd_bus_message_unref(reply);
        return out;
    }
    // The path lies in the reply's memory and is needed after that reply is gone.
    const std::string menu_path(path);
    // Resets the pointer to null, ready to receive the next reply.
    reply = sd_bus_message_unref(reply);
    const int called =
        sd_bus_call_method(panel_, item.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                           "GetLayout", nullptr, &reply, "iias", 0, -1, 0);
    uint32_t revision = 0;
    int32_t root = 0;
    if (called < 0 || sd_bus_message_read(reply, "u", &revision) < 0 ||
        sd_bus_message_enter_container(reply, 'r', "ia{sv}av") < 0 ||
        sd_bus_message_read(reply, "i", &root) < 0 || sd_bus_message_skip(reply, "a{sv}") < 0 ||
        sd_bus_message_enter_container(reply, 'a', "v") < 0) {
        sd_bus_message_unref(reply);
        return out;
    }
    // Each child of the root is a variant holding an ID, a property map and its own children. The
    // loop ends when the array has no further element.
    while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
        MenuEntry entry;
        sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
        sd_bus_message_read(reply, "i", &entry.id);
        sd_bus_message_enter_container(reply, 'a', "{sv}");
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(reply, "s", &key);
            const std::string name(key);
            if (name == "label" || name == "type") {
                const char* value = nullptr;
                sd_bus_message_read(reply, "v", "s", &value);
                (name == "label" ? entry.label : entry.type) = value;
            } else {
                // The unwanted value still has to be consumed, since a container can be left only
                // at its end.
                sd_bus_message_skip(reply, "v");
            }
            sd_bus_message_exit_container(reply);
        }
        sd_bus_message_exit_container(reply);
        // Entries of submenus are passed over, so the result holds the top level only.
        sd_bus_message_skip(reply, "av");
        // Leaves the structure first and then the variant around it, so the next child can be
        // entered.
        sd_bus_message_exit_container(reply);
        sd_bus_message_exit_container(reply);
        out.push_back(entry);
    }
    sd_bus_message_unref(reply);
    return out;
}

bool FakeNotificationArea::activate(const std::string& item) {
    std::lock_guard lock(panel_mutex_);
    // The two zeros are the screen coordinates of the click. True means the item answered without
    // an error, not that a window appeared.
    return sd_bus_call_method(panel_, item.c_str(), kItemPath, kItemInterface, "Activate", nullptr,
                              nullptr, "ii", 0, 0) >= 0;
}

bool FakeNotificationArea::click_menu(const std::string& item, int32_t id) {
    std::lock_guard lock(panel_mutex_);
    // The variant is passed as its type "i" and then its value, so the arguments are the ID,
    // "clicked", an integer 0 and timestamp 0.
    return sd_bus_call_method(panel_, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                              nullptr, nullptr, "isvu", id, "clicked", "i", 0, uint32_t{0}) >= 0;
}

// Asks the bus itself, so the answer does not depend on the named program responding. A failed
// query counts as no owner.
bool FakeNotificationArea::name_has_owner(const std::string& name) {
    std::lock_guard lock(panel_mutex_);
    sd_bus_message* reply = nullptr;
    // sd-bus stores a boolean as an int, so a bool would be too small here.
    int owned = 0;
    if (sd_bus_call_method(panel_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                           name.c_str()) < 0 ||
        sd_bus_message_read(reply, "b", &owned) < 0) {
        owned = 0;
    }
    sd_bus_message_unref(reply);
    return owned != 0;
}

}  // namespace quorvane::test
