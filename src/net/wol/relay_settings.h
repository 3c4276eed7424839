// The relay named in a wake profile: its address check and its key.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "net/wol/wake_profile.h"

namespace quorvane::net::wol {

using RelayKey = std::array<uint8_t, 32>;

// The relay's address (1 to 253 bytes after trimming, no white space, "#", "/", "\" or the
// at sign) and its key.
quorvane::Status check_relay_settings(const Relay& relay);

// 64 hexadecimal digits, white space around them ignored, not all zero.
quorvane::Result<RelayKey> parse_relay_key(std::string_view text);

}  // namespace quorvane::net::wol
