// The notification-area icon over the desktop session's bus: a StatusNotifierItem registered
// with the StatusNotifierWatcher, its menu as a com.canonical.dbusmenu object, notices through
// org.freedesktop.Notifications and the single-copy name with its "Show" method.
#pragma once

#include <memory>
#include <string>

#include "os/status_icon.h"

namespace quorvane::os {

// Well-known names the tests' stand-ins take.
inline constexpr const char* kStatusWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
// Where the single-copy name answers "Show".
inline constexpr const char* kSingleCopyPath = "/io/quorvane/SingleCopy";
inline constexpr const char* kSingleCopyInterface = "io.quorvane.SingleCopy";

// Connects to the session bus, exports the objects and takes the single-copy name (a name
// owned by another connection is left to it). The icon is not offered until `show_icon`.
Result<std::unique_ptr<StatusIcon>> open_status_icon(StatusIconOptions options);

// Calls "Show" on the owner of `name`; fails when nobody owns it or it does not answer.
Status ask_status_owner_to_show(const std::string& name);

// A notice of a process without an icon (a viewer session), through the same notification
// service and with the same application name and icon (StatusIconOptions' title and id) as
// the icon's own notices. Blocks until the notice is written to the session bus, without
// waiting for the service's answer.
Status send_desktop_notice(const std::string& app_name, const std::string& app_icon,
                           const std::string& title, const std::string& text);

}  // namespace quorvane::os
