/*
 * Starts a program with posix_spawn in a session of its own and follows it through a pidfd until
 * it is reaped. `spawn` collects the file actions and attributes, starts the child and opens the
 * pidfd; `running`, `wait_exit` and `stop` poll that descriptor, which turns readable when the
 * process ends. Once `reaped_` is set the pid may belong to another process, so no method signals
 * or waits for it again. Destroying or assigning over an object that still holds a child stops the
 * child first, which can block for the default limit.
 */
#include "os/linux/session_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/system_error.h"
#include "os/linux/spawn_setup.h"

namespace quorvane::os {
namespace {

bool wait_exit_ready(int pidfd, std::chrono::milliseconds limit) {
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

Result<SessionChild> SessionChild::spawn(const std::string& program,
                                         const std::vector<std::string>& argv,
                                         const std::vector<std::string>& environment,
                                         std::optional<int> pass_fd) {
    SpawnSetup setup;
    int error = 0;
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (error == 0) {
            error =
                posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null",
                                                 stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        }
    }
    if (error == 0 && pass_fd) {
        error = posix_spawn_file_actions_adddup2(&setup.actions, *pass_fd, 3);
    }
    if (error == 0) {
        // Must follow the dup2, which needs its source still open: with `pass_fd` 7, 7 is copied
        // to 3, then everything from 4 up is closed, 7 included.
        error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, pass_fd ? 4 : 3);
    }
    if (error == 0) {
        error = setup.reset_signals(POSIX_SPAWN_SETSID);
    }
    if (error != 0) {
        return fail(os_error_text(error));
    }
    auto args = spawn_pointers(argv);
    auto env = spawn_pointers(environment);
    pid_t pid = -1;
    error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, args.data(),
                        env.data());
    if (error != 0) {
        return fail(os_error_text(error));
    }
    // The child has not been reaped yet, so the pid still names it even if it has already ended.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        // Saved first, as kill and waitpid may overwrite errno.
        const int open_error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail(os_error_text(open_error));
    }
    return SessionChild(pid, std::move(pidfd));
}

// The source is left with no pid and marked reaped, so its destructor and `stop` do nothing.
SessionChild::SessionChild(SessionChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(std::exchange(other.reaped_, true)) {}

SessionChild& SessionChild::operator=(SessionChild&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0 && !reaped_) {
            stop();
        }
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        reaped_ = std::exchange(other.reaped_, true);
    }
    return *this;
}

SessionChild::~SessionChild() {
    if (pid_ > 0 && !reaped_) {
        stop();
    }
}

bool SessionChild::running() {
    if (reaped_) {
        return false;
    }
    // Only looks, without reaping, so that `wait_exit` can still collect the exit code afterwards.
    return !wait_exit_ready(pidfd_.get(), std::chrono::milliseconds(0));
}

std::optional<int> SessionChild::wait_exit(std::chrono::milliseconds limit) {
    // The code is given once: after a reap, by `stop` too, the answer is nothing.
    if (reaped_ || !wait_exit_ready(pidfd_.get(), limit)) {
        return std::nullopt;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SessionChild::stop(std::chrono::milliseconds limit) {
    if (reaped_) {
        return true;
    }
    // The pid stays ours until it is reaped, so signalling it can reach no other process; the
    // child leads its own session and process group, which takes its helpers along.
    ::kill(-pid_, SIGTERM);
    // A stopped child (one that hung and was stopped, for one) takes the request only once
    // it runs again.
    ::kill(-pid_, SIGCONT);
    const bool ended = wait_exit_ready(pidfd_.get(), limit);
    if (!ended) {
        ::kill(-pid_, SIGKILL);
    }
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
    return ended;
}

}  // namespace quorvane::os
