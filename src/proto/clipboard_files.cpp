#include "proto/clipboard_files.h"

#include <algorithm>
#include <map>

#include "common/peer_text.h"
#include "proto/utf8.h"

namespace quorvane::proto {
namespace {

constexpr std::string_view kNotPortable = "Имя несовместимо с Windows: ";
constexpr std::string_view kReserved = "Зарезервированное имя Windows: ";

// The path comes from a peer as often as not: held to the rule for peer texts.
Status name_failure(std::string_view text, std::string_view path) {
    return fail(std::string(text) + sanitize_peer_text(path));
}

bool forbidden_char(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
        return true;
    }
    switch (c) {
        case U'\\':
        case U':':
        case U'<':
        case U'>':
        case U'"':
        case U'|':
        case U'?':
        case U'*':
        case U'/':
            return true;
        default:
            return false;
    }
}

// Device names a Windows peer could never create as files, whatever their extension.
bool reserved_stem(std::string_view name) {
    const std::string_view stem = name.substr(0, name.find('.'));
    if (stem.empty()) {
        return false;
    }
    std::string upper(stem);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    for (std::string_view fixed : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (upper == fixed) {
            return true;
        }
    }
    if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT"))) {
        return false;
    }
    const std::string_view tail = std::string_view(upper).substr(3);
    if (tail.size() == 1) {
        return tail[0] >= '0' && tail[0] <= '9';
    }
    // Superscript one, two and three count as digits to Windows.
    return tail == "\u00b9" || tail == "\u00b2" || tail == "\u00b3";
}

}  // namespace

Status check_clipboard_name(std::string_view name, std::string_view path) {
    if (name.empty() || name.size() > kClipboardMaxNameBytes || name == "." || name == ".." ||
        name.back() == ' ' || name.back() == '.') {
        return name_failure(kNotPortable, path);
    }
    std::string_view rest = name;
    while (!rest.empty()) {
        const Utf8Char next = next_utf8_char(rest);
        if (!next.code_point || forbidden_char(*next.code_point)) {
            return name_failure(kNotPortable, path);
        }
        rest.remove_prefix(next.length);
    }
    if (reserved_stem(name)) {
        return name_failure(kReserved, path);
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
