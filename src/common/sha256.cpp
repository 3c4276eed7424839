/*
 * Wraps libsodium's incremental SHA-256: pieces are hashed in call order, with no lengths or
 * separators added between them.
 */
#include "common/sha256.h"

#include "common/random.h"

namespace quorvane {

Sha256::Sha256() {
    ensure_sodium();
    crypto_hash_sha256_init(&state_);
}

void Sha256::add(std::span<const uint8_t> bytes) {
    crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

void Sha256::add(std::string_view text) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(text.data()),
                              text.size());
}

// 0x0102 with 4 bytes feeds 02 01 00 00. A width above 16 feeds 16 bytes.
void Sha256::add_le(unsigned __int128 value, size_t bytes) {
    uint8_t out[16];
    for (size_t i = 0; i < bytes && i < sizeof out; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    add(std::span(out, bytes < sizeof out ? bytes : sizeof out));
}

// Closes the running state, so it comes after the last add.
Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    crypto_hash_sha256_final(&state_, out.data());
    return out;
}

}  // namespace quorvane
