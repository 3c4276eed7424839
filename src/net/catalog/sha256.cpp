/*
 * Computes SHA-256 through GnuTLS or, when no context can be had, through the common
 * implementation. The constructor makes that choice once, and a null handle_ tells add, finish and
 * the destructor which of the two is in use.
 */
#include "net/catalog/sha256.h"

#include "common/hex.h"

namespace quorvane::net::catalog {

Sha256::Sha256() {
    if (gnutls_hash_init(&handle_, GNUTLS_DIG_SHA256) < 0) {
        // Set to null explicitly because the other methods test it; fallback_ holds a value
        // exactly when the handle is null.
        handle_ = nullptr;
        fallback_.emplace();
    }
}

Sha256::~Sha256() {
    if (handle_ != nullptr) {
        // With no output buffer the context is released and its digest dropped.
        gnutls_hash_deinit(handle_, nullptr);
    }
}

void Sha256::add(std::span<const uint8_t> bytes) {
    if (handle_ == nullptr) {
        fallback_->add(bytes);
    } else if (!bytes.empty()) {
        gnutls_hash(handle_, bytes.data(), bytes.size());
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    if (handle_ == nullptr) {
        return fallback_->finish();
    }
    gnutls_hash_output(handle_, out.data());
    return out;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
    Sha256 hash;
    hash.add(bytes);
    return hex_string(hash.finish());
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Folds A to Z by adding 32, as 'A' 65 becomes 'a' 97, and leaves other bytes alone, so the
    // result does not depend on the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvane::net::catalog
