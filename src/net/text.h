// Text from a peer as the system shows it.
#pragma once

#include <string>
#include <string_view>

namespace quorvane_net {

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvane_net
