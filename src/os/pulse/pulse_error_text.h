// The text of a sound server's error code, as users read it in log lines and status texts.
#pragma once

#include <string>

namespace quorvane::os {

// Russian words for the errors users meet (no server, a refused or lost connection, a device
// gone); another code is named by its number.
std::string pulse_error_text(int code);

}  // namespace quorvane::os
