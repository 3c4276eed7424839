/*
 * Converts held-input records to and from a line-based text and keeps that text in a file under a
 * folder descriptor. A display name starts a record, and the k and b lines after it list its keys
 * and buttons. Parsing builds the list through take_display_record and with_record, which keep one
 * record per display with the newest last. Saving replaces the file through a temporary name, and
 * taking removes it as it reads.
 */
#include "desktop/broker/held_input_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "common/log.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "desktop/broker/broker_connection.h"

namespace quorvane::broker {
namespace {

constexpr char kHeldInputTemporary[] = "held-input.new";
// A record holds a few displays with a few dozen keys each at most.
constexpr size_t kHeldInputLimit = 65536;

// Skips leading spaces, parses one number and cuts it off text, so calls can be chained along a
// line. A value too large for T fails: 70000 does not fit a uint16_t scancode.
template <class T>
bool read_number(std::string_view& text, T* value) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    if (error != std::errc()) {
        return false;
    }
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

bool holds_nothing(const HeldInputRecord& record) {
    return record.keys.empty() && record.buttons.empty();
}

}  // namespace

// A display :0 holding scancode 30, not extended, and button 1 becomes the lines ":0", "k 30 0"
// and "b 1".
std::string format_held_input(const HeldInputRecords& records) {
    std::string text;
    for (const HeldInputRecord& record : records) {
        if (holds_nothing(record)) {
            continue;
        }
        text += record.display + "\n";
        for (const input::HeldKey& key : record.keys) {
            text += fmt::format("k {} {}\n", key.scancode, key.extended ? 1 : 0);
        }
        for (size_t button : record.buttons) {
            text += fmt::format("b {}\n", button);
        }
    }
    return text;
}

HeldInputRecords parse_held_input(std::string_view text) {
    HeldInputRecords records;
    std::optional<HeldInputRecord> record;
    // A display named twice (never written so) holds what both name.
    const auto finish = [&] {
        // Taking the earlier record out first lets both sets merge, and with_record then puts the
        // result at the end. A display left with no entries is dropped there.
        if (record) {
            HeldInputRecord earlier = take_display_record(records, record->display);
            record->keys.merge(earlier.keys);
            record->buttons.merge(earlier.buttons);
            records = with_record(std::move(records), *record);
            record.reset();
        }
    };
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            break;  // a line cut short by a writer that stopped
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const bool entry = line.size() >= 2 && line[1] == ' ' && (line[0] == 'k' || line[0] == 'b');
        if (!entry) {
            finish();
            record.emplace();
            record->display = std::string(line);
            continue;
        }
        // Entries ahead of the first display line belong to no record.
        if (!record) {
            continue;
        }
        const char kind = line[0];
        line.remove_prefix(2);
        if (kind == 'k') {
            uint16_t scancode = 0;
            unsigned extended = 0;
            // The line must be used up after the second number, so "k 30 0 5" is skipped whole.
            if (read_number(line, &scancode) && read_number(line, &extended) && line.empty() &&
                extended <= 1) {
                record->keys.insert({scancode, extended == 1});
            }
        } else {
            size_t button = 0;
            if (read_number(line, &button) && line.empty() && button <= 4) {
                record->buttons.insert(button);
            }
        }
    }
    finish();
    return records;
}

HeldInputRecord take_display_record(HeldInputRecords& records, std::string_view display) {
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const auto& record) { return record.display == display; });
    if (found == records.end()) {
        return {std::string(display), {}, {}};
    }
    HeldInputRecord record = std::move(*found);
    records.erase(found);
    return record;
}

HeldInputRecords with_record(HeldInputRecords records, const HeldInputRecord& record) {
    (void)take_display_record(records, record.display);
    if (!holds_nothing(record)) {
        records.push_back(record);
    }
    // The oldest records are at the front: with 17 records and a limit of 16, one is erased there.
    if (records.size() > kHeldInputDisplays) {
        records.erase(records.begin(), records.begin() + static_cast<ptrdiff_t>(
                                                             records.size() - kHeldInputDisplays));
    }
    return records;
}

void save_held_input(int folder_fd, const HeldInputRecords& records) {
    const std::string text = format_held_input(records);
    if (text.empty()) {
        if (::unlinkat(folder_fd, kHeldInputFile, 0) != 0 && errno != ENOENT) {
            log_debug(kBrokerLogTarget, "запись нажатых клавиш не удалена: {}", errno);
        }
        return;
    }
    // The text goes to a temporary file first and the rename swaps it in, so a failed write leaves
    // the former record in place.
    const UniqueFd file(::openat(folder_fd, kHeldInputTemporary,
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file || !write_all(file.get(), text) ||
        ::renameat(folder_fd, kHeldInputTemporary, folder_fd, kHeldInputFile) != 0) {
        log_debug(kBrokerLogTarget, "запись нажатых клавиш не сохранена: {}", errno);
    }
}

HeldInputRecords take_held_input(int folder_fd) {
    // O_NONBLOCK keeps the open from waiting if the name is a FIFO, and O_NOFOLLOW refuses a
    // symbolic link. The name is unlinked before the checks below, so a rejected file is removed
    // as well, while the open descriptor stays readable.
    const UniqueFd file(
        ::openat(folder_fd, kHeldInputFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        return {};
    }
    ::unlinkat(folder_fd, kHeldInputFile, 0);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        return {};
    }
    std::string text(kHeldInputLimit, '\0');
    // At most 65536 bytes are taken; a line cut off at that point has no newline, and the parser
    // drops it.
    const ssize_t got = ::read(file.get(), text.data(), text.size());
    if (got <= 0) {
        return {};
    }
    text.resize(static_cast<size_t>(got));
    return parse_held_input(text);
}

}  // namespace quorvane::broker
