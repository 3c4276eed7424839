// Child processes started from an argument vector (never through a shell) and awaited on the
// caller's executor: a pid file descriptor tells of the exit, so no thread blocks and no
// SIGCHLD handler is needed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"

namespace quorvane::os {

struct ChildOutput {
    std::optional<int> exit_code;  // none: a signal ended the child
    std::string output;            // everything it wrote on its standard output
};

// Starts `program` with `argv` (argv[0] first) and this process's environment: standard input
// and standard error on /dev/null, standard output a pipe to us, no other descriptor
// inherited, every signal at its default and none blocked. Reads the output to its end and
// waits for the child to exit, both at once. When the operation is cancelled, or dropped
// before the child has ended, the child is killed and reaped. Failures are the system's
// errors ("<message> (os error <n>)").
asio::awaitable<Result<ChildOutput>> run_child_for_output(std::string program,
                                                          std::vector<std::string> argv);

}  // namespace quorvane::os
