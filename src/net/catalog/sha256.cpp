#include "net/catalog/sha256.h"

#include "common/hex.h"

namespace quorvane::net::catalog {

std::string sha256_hex(std::span<const uint8_t> bytes) {
    Sha256 hash;
    hash.add(bytes);
    return hex_string(hash.finish());
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvane::net::catalog
