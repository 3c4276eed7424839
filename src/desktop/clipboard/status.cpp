/*
 * Holds a single line of text for the whole process, stamped with the time it was set, and
 * formats, logs and returns it. Writers replace text and time together under the cell's mutex, and
 * readers take the same mutex. Age is judged at reading, so an expired line stays stored and is
 * merely not returned.
 */
#include "desktop/clipboard/status.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "common/log.h"

namespace quorvane::clipboard {
namespace {

struct StatusLine {
    MonotonicInstant set_at;
    std::string text;
};

struct StatusCell {
    std::mutex mutex;
    std::optional<StatusLine> line;
};

StatusCell& status_cell() {
    static StatusCell cell;
    return cell;
}

void set_status(std::string text) {
    const MonotonicInstant at = system_monotonic_clock().now();
    auto& cell = status_cell();
    std::lock_guard lock(cell.mutex);
    cell.line = StatusLine{at, std::move(text)};
}

void report(std::string_view text) {
    log_info("quorvane::clipboard_rich::transport", "Буфер: {}", text);
    set_status(std::string(text));
}

double mebibytes(uint64_t bytes) {
    return static_cast<double>(bytes) / 1048576.0;
}

}  // namespace

void set_clipboard_status(std::string_view action, uint64_t done, uint64_t total) {
    set_status(
        fmt::format("Буфер: {} {:.1f}/{:.1f} МиБ", action, mebibytes(done), mebibytes(total)));
}

void report_clipboard_error(std::string_view text) {
    report(text);
}

void report_clipboard_done(std::string_view text) {
    report(text);
}

std::string clipboard_status_text() {
    return clipboard_status_text_at(system_monotonic_clock().now());
}

std::string clipboard_status_text_at(MonotonicInstant now) {
    auto& cell = status_cell();
    std::lock_guard lock(cell.mutex);
    if (!cell.line) {
        return {};
    }
    // The first test covers a `now` taken just before another thread set the line: the line then
    // counts as fresh. Set at 100 s, it is returned at 111.9 s and hidden from 112 s on.
    if (now >= cell.line->set_at && now - cell.line->set_at >= kClipboardStatusShown) {
        return {};
    }
    return cell.line->text;
}

}  // namespace quorvane::clipboard
