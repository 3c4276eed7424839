// The text of an operating-system error number, for error chains and log lines.
#pragma once

#include <string>

namespace quorvane {

// "<system message> (os error <n>)".
std::string os_error_text(int error_number);

}  // namespace quorvane
