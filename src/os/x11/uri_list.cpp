#include "os/x11/uri_list.h"

#include <algorithm>
#include <optional>

#include "common/hex.h"

namespace quorvane::os {
namespace {

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
        // "%41" passes and gives "A".
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hex_digit_value(text[i + 1]);
        const int low = hex_digit_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::optional<std::filesystem::path> local_path(std::string_view uri) {
    constexpr std::string_view kScheme = "file://";
    if (uri.size() < kScheme.size() ||
        !std::equal(kScheme.begin(), kScheme.end(), uri.begin(), [](char a, char b) {
            return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
        })) {
        return std::nullopt;
    }
    uri.remove_prefix(kScheme.size());
    const size_t slash = uri.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") {
        return std::nullopt;
    }
    auto path = percent_decode(uri.substr(slash));
    // %00 decodes to a NUL, which would cut the name short once it is passed on as a C string.
    if (!path || path->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return std::filesystem::path(*path);
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char c : path.string()) {
        if (unreserved(c)) {
            out += c;
        } else {
            // Where char is signed, a byte above 0x7F is negative and would index before kHex
            // without the cast; 0xC3 becomes %C3.
            const auto byte = static_cast<uint8_t>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

std::vector<std::filesystem::path> parse_uri_list(std::string_view text) {
    std::vector<std::filesystem::path> out;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (auto path = local_path(line)) {
            out.push_back(std::move(*path));
        }
    }
    return out;
}

std::string make_uri_list(const std::vector<std::filesystem::path>& files) {
    std::string out;
    for (const auto& file : files) {
        out += file_uri(file) + "\r\n";
    }
    return out;
}

std::string make_gnome_copied_files(const std::vector<std::filesystem::path>& files) {
    std::string out = "copy";
    for (const auto& file : files) {
        out += "\n" + file_uri(file);
    }
    return out;
}

}  // namespace quorvane::os
