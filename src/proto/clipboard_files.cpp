#include "proto/clipboard_files.h"

#include <algorithm>
#include <map>

#include "common/peer_text.h"
#include "proto/utf8.h"

namespace quorvane::proto {
namespace {

// Both ends are Linux: a name is refused only for what would harm the receiver (leaving the
// received folder, an unreadable or invisible name), never for what Windows alone cannot store.
constexpr std::string_view kBadName = "Недопустимое имя: ";

// The path comes from a peer as often as not: held to the rule for peer texts, its control
// characters written as escapes so that the name shown is the name refused.
Status name_failure(std::string_view text, std::string_view path) {
    return fail(std::string(text) + escape_peer_text(path));
}

bool forbidden_char(char32_t c) {
    // Control characters; "/" splits components. A backslash is an ordinary character in a
    // Linux name and the received entry is made with exactly that name.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == U'/';
}

}  // namespace

Status check_clipboard_name(std::string_view name, std::string_view path) {
    const auto refuse = [&] { return name_failure(kBadName, path); };
    if (name.empty() || name.size() > kClipboardMaxNameBytes || name == "." || name == "..") {
        return refuse();
    }
    std::string_view rest = name;
    while (!rest.empty()) {
        const Utf8Char next = next_utf8_char(rest);
        if (!next.code_point || forbidden_char(*next.code_point)) {
            return refuse();
        }
        rest.remove_prefix(next.length);
    }
    return {};
}

Result<uint64_t> check_received_tree(std::span<const ClipboardFileEntry> entries) {
    if (entries.empty() || entries.size() > kClipboardMaxEntries) {
        return fail("За раз можно передать до 2000 файлов и папок");
    }
    std::map<std::string_view, bool> known;  // path -> is_dir
    uint64_t total = 0;
    for (const ClipboardFileEntry& entry : entries) {
        const std::string_view path = entry.path;
        if (path.size() > kClipboardMaxPathBytes ||
            static_cast<size_t>(std::ranges::count(path, '/')) + 1 > kClipboardMaxComponents) {
            return fail("Слишком длинный путь");
        }
        size_t start = 0;
        while (true) {
            const size_t slash = path.find('/', start);
            const std::string_view component =
                path.substr(start, slash == std::string_view::npos ? slash : slash - start);
            QV_TRY(check_clipboard_name(component, path));
            if (slash == std::string_view::npos) {
                break;
            }
            start = slash + 1;
        }
        if (const size_t last = path.rfind('/'); last != std::string_view::npos) {
            const auto parent = known.find(path.substr(0, last));
            if (parent == known.end() || !parent->second) {
                return fail("Родительская папка отсутствует");
            }
        }
        if (!known.emplace(path, entry.is_dir).second) {
            return fail("Повторяющееся имя: " + sanitize_peer_text(entry.path));
        }
        if (entry.is_dir && entry.size != 0) {
            return fail("Неверный размер папки");
        }
        if (entry.size > UINT64_MAX - total) {
            return fail("Слишком большой размер");
        }
        total += entry.size;
        if (total > kClipboardMaxFileBytes) {
            return fail("За раз можно передать до 1 ГиБ");
        }
    }
    return total;
}

void sort_entries_by_name(std::vector<std::string>& names) {
    // std::string compares its chars as unsigned bytes, which for UTF-8 is code point order
    // with a prefix first.
    std::ranges::stable_sort(names);
}

}  // namespace quorvane::proto
