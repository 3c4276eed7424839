// Child processes started from an argument vector (never through a shell) and awaited on the
// caller's executor: a pid file descriptor tells of the exit, so no thread blocks and no
// SIGCHLD handler is needed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/unique_fd.h"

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
// errors (`os_error_text`).
asio::awaitable<Result<ChildOutput>> run_child_for_output(std::string program,
                                                          std::vector<std::string> argv);

// A child that talks with us through its standard input and output (pipes), standard error on
// /dev/null, started as `run_child_for_output` starts one but in a process group of its own:
// the signals of our terminal (Ctrl+C, its hang-up) reach only us, and we decide what the child
// is told. Its owner reads and writes with blocking calls, on a thread of its own. Released
// before it was waited for, the child is killed and reaped.
class PipedChild {
  public:
    static Result<PipedChild> spawn(const std::string& program,
                                    const std::vector<std::string>& argv);
    PipedChild(PipedChild&& other) noexcept;
    PipedChild& operator=(PipedChild&&) = delete;
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    ~PipedChild();

    pid_t pid() const { return pid_; }
    // Our ends of its standard input and output; each can be taken once.
    UniqueFd take_input();
    UniqueFd take_output();
    // Waits without a limit for the child to end and reaps it: its exit code, none after a
    // signal.
    Result<std::optional<int>> wait_exit();
    // Kills the child and reaps it.
    void kill_and_wait();

  private:
    PipedChild(pid_t pid, UniqueFd input, UniqueFd output)
        : pid_(pid), input_(std::move(input)), output_(std::move(output)) {}
    pid_t pid_ = -1;
    UniqueFd input_;
    UniqueFd output_;
};

}  // namespace quorvane::os
