// The one-time password every host draws for its sessions.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::net {

// The 31 characters a one-time password is made of: 2 to 9 and the lower-case Latin letters
// without i, l and o.
inline constexpr std::string_view kOneTimePasswordAlphabet = "23456789abcdefghjkmnpqrstuvwxyz";
inline constexpr size_t kOneTimePasswordLength = 6;

// 6 characters drawn uniformly from the alphabet, one random byte at a time; bytes of 248 or
// more (248 = 8 × 31) are thrown away so that every character is equally likely.
std::string new_one_time_password();

}  // namespace quorvane::net
