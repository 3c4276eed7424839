// The SHA-256 of builds and version lists: fed piece by piece, as lower-case
// hexadecimal text, and the case-blind comparison of digests.
#pragma once

#include <gnutls/crypto.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/sha256.h"

namespace quorvane::net::catalog {

// A download of up to 200 MiB is hashed as it arrives, so the hash must keep
// up with the network: GnuTLS's implementation uses the processor's SHA
// instructions where the common one does not. Should GnuTLS refuse a context
// (out of memory), the common one computes the same digest.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(std::span<const uint8_t> bytes);
    Sha256Digest finish();

  private:
    gnutls_hash_hd_t handle_ = nullptr;
    std::optional<quorvane::Sha256> fallback_;
};

// The 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::span<const uint8_t> bytes);

// Whether two texts are equal in length and equal when ASCII letters are
// compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace quorvane::net::catalog
