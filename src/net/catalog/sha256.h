// Incremental SHA-256 (libsodium) and its lower-case hexadecimal digest.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::net::catalog {

class Sha256 {
  public:
    Sha256() { crypto_hash_sha256_init(&state_); }
    void update(std::span<const uint8_t> bytes) {
        crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
    }
    std::array<uint8_t, 32> finish() {
        std::array<uint8_t, 32> digest{};
        crypto_hash_sha256_final(&state_, digest.data());
        return digest;
    }

  private:
    crypto_hash_sha256_state state_{};
};

// The 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::span<const uint8_t> bytes);

// Whether two texts are equal in length and equal when ASCII letters are
// compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace quorvane::net::catalog
