// Standard Base64 (RFC 4648 alphabet with "=" padding) decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane {

// The decoded bytes, or nothing when the text is not acceptable. ASCII white space (blank,
// tab, line feed, form feed, carriage return) is ignored anywhere; the rest must be groups of
// four characters. Each group decodes by itself: after a "=" only "=" may follow within the
// group, one "=" gives 2 bytes, two or more give 1; a padded group may be followed by more.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace quorvane
