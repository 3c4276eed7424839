// A long-lived child of a root service: started from an argument vector in a session of its
// own, with exactly the environment given (nothing inherited), standard streams on /dev/null
// and no descriptor but an optional one passed as descriptor 3. Stopping it asks with SIGTERM
// and waits a bounded time before SIGKILL; it is always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace quorvane::os {

class SessionChild {
  public:
    // `pass_fd`, when given, becomes the child's descriptor 3.
    static Result<SessionChild> spawn(const std::string& program,
                                      const std::vector<std::string>& argv,
                                      const std::vector<std::string>& environment,
                                      std::optional<int> pass_fd = std::nullopt);

    SessionChild(SessionChild&& other) noexcept;
    SessionChild& operator=(SessionChild&& other) noexcept;
    SessionChild(const SessionChild&) = delete;
    SessionChild& operator=(const SessionChild&) = delete;
    // Stops the child (as `stop`, with the default limit) when it still runs.
    ~SessionChild();

    pid_t pid() const { return pid_; }
    // True while the process has not ended (a wait of 0 ms).
    bool running();
    // Waits up to `limit` for it to end by itself and reaps it: its exit code (-1 when a signal
    // ended it), or nothing while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // SIGTERM, then up to `limit` for it to end, then SIGKILL; reaps it. True when it ended
    // within the limit.
    bool stop(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  private:
    SessionChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    bool reaped_ = false;
};

}  // namespace quorvane::os
