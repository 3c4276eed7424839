// The lower-case hexadecimal SHA-256 digest and the case-blind comparison of digests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/sha256.h"

namespace quorvane::net::catalog {

// The hash fed piece by piece is the common one.
using quorvane::Sha256;

// The 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::span<const uint8_t> bytes);

// Whether two texts are equal in length and equal when ASCII letters are
// compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace quorvane::net::catalog
