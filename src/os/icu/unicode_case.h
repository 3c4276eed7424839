// Full Unicode case mapping for texts users search in (computer names in any script).
#pragma once

#include <string>
#include <string_view>

namespace quorvane::os {

// `text` in lower case by the full Unicode mapping of the root locale: a character may
// become several ("İ" becomes "i̇") and a final capital sigma becomes "ς". Bytes that are not
// valid UTF-8 become U+FFFD.
std::string lower_case(std::string_view text);

}  // namespace quorvane::os
