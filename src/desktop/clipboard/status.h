// The process-wide clipboard status line: the progress of a transfer, its result or the last
// error. The main window and the viewer window show it for 12 s after it was set; nothing ever
// clears it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace quorvane::clipboard {

// How long a status stays visible.
inline constexpr std::chrono::seconds kClipboardStatusShown{12};

// "Буфер: {action} {done}/{total} МиБ", sizes in MiB with one decimal; nothing is logged.
void set_clipboard_status(std::string_view action, uint64_t done, uint64_t total);
// Logs "Буфер: {text}" and shows the text.
void report_clipboard_error(std::string_view text);
void report_clipboard_done(std::string_view text);

// The status text while it is less than 12 s old (also when it seems to come from the
// future), else an empty text.
std::string clipboard_status_text();
std::string clipboard_status_text_at(MonotonicInstant now);

}  // namespace quorvane::clipboard
