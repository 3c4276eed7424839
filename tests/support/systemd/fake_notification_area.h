// A stand-in for the desktop's notification area on a private bus: the
// StatusNotifierWatcher (optional) that records which items register, and the notification
// server that records every notice. It also counts the items' NewToolTip signals, and lets
// the test act as the panel does: read an item's properties, click it and its menu.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/systemd/fake_bus_service.h"

struct sd_bus;

namespace quorvane::test {

struct FakeNotice {
    std::string app_name;
    std::string title;
    std::string text;
};

struct MenuEntry {
    int32_t id = 0;
    std::string label;
    std::string type;  // "separator" or empty
};

class FakeNotificationArea {
  public:
    FakeNotificationArea(const std::string& bus_address, bool with_watcher);
    ~FakeNotificationArea();
    FakeNotificationArea(const FakeNotificationArea&) = delete;
    FakeNotificationArea& operator=(const FakeNotificationArea&) = delete;

    bool ok() const { return service_.started(); }

    std::vector<std::string> registered();
    std::vector<FakeNotice> notices();
    int tooltip_signals();
    // Waits up to `timeout_ms` for the condition on the recorded state.
    bool wait_until(const std::function<bool()>& condition, int timeout_ms = 60000);

    // The panel's side, on a connection of its own.
    std::string item_string(const std::string& item, const char* property);
    // ToolTip's title.
    std::string item_tooltip(const std::string& item);
    // IconPixmap's first picture: width, height and ARGB bytes.
    bool item_pixmap(const std::string& item, int32_t& width, int32_t& height,
                     std::vector<uint8_t>& argb);
    std::vector<MenuEntry> menu(const std::string& item);
    bool activate(const std::string& item);
    bool click_menu(const std::string& item, int32_t id);
    bool name_has_owner(const std::string& name);

    struct Access;

  private:
    sd_bus* panel_ = nullptr;
    std::mutex panel_mutex_;
    std::mutex mutex_;
    std::vector<std::string> registered_;
    std::vector<FakeNotice> notices_;
    int tooltip_signals_ = 0;
    // Last: stops answering before the rest is gone.
    FakeBusService service_;
};

}  // namespace quorvane::test
