// The process at the other end of a local socket, as the kernel sees it: whether it still
// runs, waits, is stopped or ended. Who it is comes from the kernel (the socket's peer
// credentials, pinned by a pidfd), never from anything the peer says; what /proc says of it is
// read with care, as its name there is its own choice.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "common/unique_fd.h"

namespace quorvane::os {

enum class ProcessState {
    // Nothing could be read of it (no /proc, a pid namespace that hides it).
    Unknown,
    // It ended, or its pid names another process by now.
    Ended,
    // Stopped by a signal or held by a tracer: it does nothing until someone lets it go on.
    Stopped,
    // Running, or ready to run and waiting for a processor.
    Runnable,
    // Waiting for something other than a processor (its input, another process, the disk).
    Sleeping,
};

class PeerProcess {
  public:
    // The process that made the other end of the connected Unix socket `fd`; none when the
    // kernel names none visible here.
    static std::optional<PeerProcess> of_socket(int fd);

    pid_t pid() const { return pid_; }
    // Its state now. Never waits.
    ProcessState state() const;

  private:
    PeerProcess(pid_t pid, UniqueFd pidfd, UniqueFd proc)
        : pid_(pid), pidfd_(std::move(pidfd)), proc_(std::move(proc)) {}
    pid_t pid_;
    UniqueFd pidfd_;
    UniqueFd proc_;
};

// The state letter of a /proc/<pid>/stat line. The name in parentheses before it is the
// process's own and may hold anything, ")" and spaces too: the letter is read after the last
// ")". None when the text is not such a line.
std::optional<char> parse_proc_stat_state(std::string_view text);
// What a state letter means.
ProcessState process_state_of(char letter);

}  // namespace quorvane::os
