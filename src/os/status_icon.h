// The program's icon in the desktop's notification area, its menu, its notices and the
// program's single-copy name, as the tray needs them. Behind an interface so that the tray's
// logic stays free of the desktop bus.
//
// One thread owns the object and runs `run_for`; callbacks arrive on that thread. `wake` and
// `remove` may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace quorvane::os {

struct StatusMenuItem {
    // Above 0 (0 is the menu itself) and different for every item.
    int32_t id = 0;
    // Empty makes a separator.
    std::string label;
};

struct StatusIconOptions {
    // Short names of the application: its id (lower case) and its title.
    std::string id;
    std::string title;
    std::string tooltip;
    // The picture: RGBA rows from the top, `size` × `size` pixels.
    uint32_t size = 0;
    std::vector<uint8_t> rgba;
    std::vector<StatusMenuItem> menu;
    // A name only the first copy of the program in this desktop session owns; a later copy
    // asks its owner to show itself (`ask_status_owner_to_show`). Empty: none.
    std::string single_copy_name;

    std::function<void()> on_activate;
    std::function<void(int32_t id)> on_menu_item;
    // A later copy asked this one to show itself.
    std::function<void()> on_show_request;
};

class StatusIcon {
  public:
    virtual ~StatusIcon() = default;
    // Offers the icon to the notification area; fails when the desktop has none.
    virtual Status show_icon() = 0;
    // Handles what arrived and waits up to `timeout` for more, for `wake`, or for one of
    // `extra_fds` becoming readable; then returns.
    virtual Status run_for(std::chrono::milliseconds timeout, std::span<const int> extra_fds) = 0;
    // Makes a running `run_for` return soon.
    virtual void wake() = 0;
    virtual void set_tooltip(const std::string& text) = 0;
    // A passing message of the desktop's notification service, with the icon's title.
    virtual void show_notice(const std::string& title, const std::string& text) = 0;
    // Takes the icon out of the notification area for good.
    virtual void remove() = 0;
};

}  // namespace quorvane::os
