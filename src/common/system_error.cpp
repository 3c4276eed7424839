#include "common/system_error.h"

#include <string.h>

#include <fmt/core.h>

namespace quorvane {

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace quorvane
