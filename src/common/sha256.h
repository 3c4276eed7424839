// SHA-256 fed piece by piece (libsodium underneath).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <sodium.h>

namespace quorvane {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
  public:
    Sha256();
    void add(std::span<const uint8_t> bytes);
    void add(std::string_view text);
    // `bytes` low bytes of `value`, least significant first.
    void add_le(unsigned __int128 value, size_t bytes);
    Sha256Digest finish();

  private:
    crypto_hash_sha256_state state_{};
};

}  // namespace quorvane
