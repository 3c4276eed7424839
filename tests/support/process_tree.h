// The processes below a fixture child, whatever session or group they moved to (a service
// starts its children in sessions of their own, where a signal to the child's group does not
// reach them). They are found by their parent links while the child still runs and held by
// process descriptors, so that ending them never reaches a process the test did not start,
// even once their numbers are free again.
#pragma once

#include <sys/types.h>

#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace quorvane::test {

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
