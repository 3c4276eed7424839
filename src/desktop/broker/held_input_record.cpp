#include "desktop/broker/held_input_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include <fmt/core.h>

#include "common/log.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "desktop/broker/broker_connection.h"

namespace quorvane::broker {
namespace {

constexpr char kHeldInputTemporary[] = "held-input.new";
// A record holds a display name and a few dozen keys at most.
constexpr size_t kHeldInputLimit = 65536;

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

}  // namespace

std::string format_held_input(const HeldInputRecord& record) {
    std::string text = record.display + "\n";
    for (const input::HeldKey& key : record.keys) {
        text += fmt::format("k {} {}\n", key.scancode, key.extended ? 1 : 0);
    }
    for (size_t button : record.buttons) {
        text += fmt::format("b {}\n", button);
    }
    return text;
}

HeldInputRecord parse_held_input(std::string_view text) {
    HeldInputRecord record;
    bool first = true;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            break;  // a line cut short by a writer that stopped
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            record.display = std::string(line);
            first = false;
            continue;
        }
        if (line.size() < 2 || line[1] != ' ') {
            continue;
        }
        const char kind = line[0];
        line.remove_prefix(2);
        if (kind == 'k') {
            uint16_t scancode = 0;
            unsigned extended = 0;
            if (read_number(line, &scancode) && read_number(line, &extended) && line.empty() &&
                extended <= 1) {
                record.keys.insert({scancode, extended == 1});
            }
        } else if (kind == 'b') {
            size_t button = 0;
            if (read_number(line, &button) && line.empty() && button <= 4) {
                record.buttons.insert(button);
            }
        }
    }
    return record;
}

void save_held_input(int folder_fd, const HeldInputRecord& record) {
    if (record.keys.empty() && record.buttons.empty()) {
        if (::unlinkat(folder_fd, kHeldInputFile, 0) != 0 && errno != ENOENT) {
            log_debug(kBrokerLogTarget, "запись нажатых клавиш не удалена: {}", errno);
        }
        return;
    }
    const std::string text = format_held_input(record);
    const UniqueFd file(::openat(folder_fd, kHeldInputTemporary,
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file || !write_all(file.get(), text) ||
        ::renameat(folder_fd, kHeldInputTemporary, folder_fd, kHeldInputFile) != 0) {
        log_debug(kBrokerLogTarget, "запись нажатых клавиш не сохранена: {}", errno);
    }
}

HeldInputRecord take_held_input(int folder_fd) {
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
    const ssize_t got = ::read(file.get(), text.data(), text.size());
    if (got <= 0) {
        return {};
    }
    text.resize(static_cast<size_t>(got));
    return parse_held_input(text);
}

}  // namespace quorvane::broker
