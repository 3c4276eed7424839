// Asking the owner for the input service when the display refuses a host's input or a secure
// screen cannot be read: an elevated copy of the program (pkexec, argument vector) installs the
// service, at most once every 300 s and never while a request runs.
#pragma once

#include <string>
#include <vector>

namespace quorvane::service {

// Runs this program elevated with `args` and waits up to 60 s; true only for exit code 0.
bool run_elevated(const std::vector<std::string>& args);

// Returns at once; the request runs on a thread of its own.
void request_input_permission();

}  // namespace quorvane::service
