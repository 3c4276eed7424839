// Monitors as the host names and orders them: by display number (the n of
// `\\.\DISPLAYn`), the monitor at the desktop origin first.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "os/display_server.h"
#include "proto/session_records.h"

namespace quorvane::capture {

// One monitor attached to the desktop.
using DisplayOutput = os::DisplayInfo;

// Display number of the secure desktop in frame headers and the geometry.
inline constexpr uint32_t kSecureDesktopMonitor = 0xffffffff;

// The number after `\\.\DISPLAY`: an unsigned decimal that fits 32 bits with
// an optional leading "+"; 0 when the name carries none.
uint32_t display_number(std::string_view device_name);

// Monitor order, stable: the output at desktop point (0, 0) first, then by
// display number (0, no number, first).
void sort_outputs(std::vector<DisplayOutput>& outputs);

// The attached monitors in monitor order.
Result<std::vector<DisplayOutput>> enumerate_outputs(os::DisplayServer& server);

// One monitor as offered to a viewer: its display number and size.
using quorvane::proto::Monitor;

// The numbered monitors in monitor order (a blocking call: run it as a
// blocking task). The session answers with an empty list on failure.
Result<std::vector<Monitor>> list_monitors(os::DisplayServer& server);

}  // namespace quorvane::capture
