// Writing a whole buffer to a file descriptor, through short writes and interruptions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"

namespace quorvane {

// Writes every byte, retrying after EINTR. The error text is the system error's
// (`os_error_text`); what was written before a failure stays written.
Status write_all(int fd, std::span<const uint8_t> bytes);
Status write_all(int fd, std::string_view text);

}  // namespace quorvane
