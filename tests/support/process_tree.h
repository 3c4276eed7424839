// The processes below a fixture child, whatever session or group they moved to (a service
// starts its children in sessions of their own, where a signal to the child's group does not
// reach them). They are found by their parent links while the child still runs and held by
// process descriptors, so that ending them never reaches a process the test did not start,
// even once their numbers are free again.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace quorvane::test {

// Reading /proc while the processes it shows come and go: a process may end between the
// listing and the reading of its files, or between a file's opening and its reading. Each
// gives nothing for a process that has gone instead of failing.

// The numbers of the processes that run now.
std::vector<pid_t> running_processes();
// The whole of /proc/<pid>/<name> ("stat", "cmdline", ...); nothing once the process is gone.
std::optional<std::string> process_file(pid_t pid, std::string_view name);
// The rest of a /proc file opened while its process ran; nothing when the process has ended
// since (the system refuses the reading with ESRCH, where a stream would throw).
std::optional<std::string> read_process_file(int file);
// The parent of a process; nothing once it is gone.
std::optional<pid_t> parent_of(pid_t pid);

class ProcessTree {
  public:
    // Holds every process below `root` not held yet; with `stop`, stops each one it finds and
    // looks again until no new one shows, so that none starts another meanwhile (stop the
    // root first).
    void gather(pid_t root, bool stop);
    // Kills every held process that still runs, and collects those that came to this process
    // when their parents ended.
    void end();

  private:
    std::vector<std::pair<pid_t, UniqueFd>> held_;
};

}  // namespace quorvane::test
