/*
 * Starts child processes with their standard streams redirected and makes sure each is reaped.
 * Both public ways in share one spawning helper that sets up the pipes and returns the pid with
 * our pipe ends. One way is a coroutine that collects the whole output while watching a pid
 * descriptor for the exit; the other hands the pipe ends to an owner that uses blocking calls. In
 * both, an object holds the pid until the child is reaped, and its destructor kills a child still
 * held.
 */
#include "os/linux/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <tuple>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime/errors.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "os/linux/spawn_setup.h"

extern char** environ;

namespace quorvane::os {
namespace {

Error system_error(int error_number) {
    return Error(os_error_text(error_number), ErrorKind::Io);
}

Error asio_error(const asio::error_code& error) {
    // An aborted operation means the awaiting task was cancelled, so callers get the cancellation
    // error and not an I/O failure.
    if (error == asio::error::operation_aborted) {
        return task_cancelled();
    }
    return Error(os_error_text(error), ErrorKind::Io);
}

// Waits for the child to end and collects it; false (errno set) when that fails.
bool reap(pid_t pid, siginfo_t& info) {
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) == 0) {
            return true;
        }
        // A signal handled by this process can interrupt the wait; that says nothing about the
        // child, so the wait starts again.
        if (errno != EINTR) {
            return false;
        }
    }
}

// SIGKILL can't be caught or ignored, so the wait that follows needs no cooperation from the
// child. The pid must not have been reaped yet, or it could name another process.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    reap(pid, info);
}

struct Spawned {
    pid_t pid = -1;
    UniqueFd input;  // only when asked for
    UniqueFd output;
};

// Both ends close on exec; the child gets its end through a dup2.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    std::array<int, 2> pipe_fds{};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
        return fail(system_error(errno));
    }
    return std::pair{UniqueFd(pipe_fds[0]), UniqueFd(pipe_fds[1])};
}

// Standard output is a pipe to us; standard input another one when `with_input`, else
// /dev/null. With `own_group` the child leads a new process group.
Result<Spawned> spawn_with_pipes(const std::string& program, const std::vector<std::string>& argv,
                                 bool with_input, bool own_group) {
    auto [read_end, write_end] = QV_TRY(make_pipe());
    UniqueFd child_input;
    UniqueFd our_input;
    if (with_input) {
        std::tie(child_input, our_input) = QV_TRY(make_pipe());
    }

    // The file actions run in the child in the order they are added. The spawn functions return
    // their error number and don't set errno, so one variable carries the first failure through
    // the chain.
    SpawnSetup setup;
    int error = with_input ? posix_spawn_file_actions_adddup2(&setup.actions, child_input.get(),
                                                              STDIN_FILENO)
                           : posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO,
                                                              "/dev/null", O_RDONLY, 0);
    if (error == 0) {
        error = posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
    }
    if (error == 0) {
        error = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null",
                                                 O_WRONLY, 0);
    }
    if (error == 0) {
        // This has to come after the dup2 actions, whose source descriptors it closes in the
        // child. Descriptors 0 to 2 stay.
        error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    }
    if (error == 0) {
        error = setup.reset_signals(own_group ? POSIX_SPAWN_SETPGROUP : 0);
    }
    if (error != 0) {
        return fail(system_error(error));
    }

    auto args = spawn_pointers(argv);
    Spawned spawned;
    error = posix_spawn(&spawned.pid, program.c_str(), &setup.actions, &setup.attributes,
                        args.data(), environ);
    if (error != 0) {
        return fail(system_error(error));
    }
    // Only our ends move out. The child's ends close here when this function returns; if our copy
    // of the write end stayed open, reading the output would never reach its end.
    spawned.output = std::move(read_end);
    spawned.input = std::move(our_input);
    return spawned;
}

// A started child. Released before it was reaped, it is killed and reaped: a pid is only
// given back to the system by its reaping, so the pid cannot name another process meanwhile.
class RunningChild {
  public:
    RunningChild(pid_t pid, asio::posix::stream_descriptor exit_watch,
                 asio::posix::stream_descriptor output)
        : pid_(pid), exit_watch_(std::move(exit_watch)), output_(std::move(output)) {}
    // Runs also when the coroutine holding this object is destroyed midway, which is how a dropped
    // operation ends its child.
    ~RunningChild() {
        if (!reaped_) {
            kill_and_reap(pid_);
        }
    }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    asio::awaitable<Result<std::string>> read_output() {
        std::string output;
        std::array<char, 4096> buffer{};
        for (;;) {
            asio::error_code error;
            const size_t count = co_await output_.async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
            // The bytes are added before the error is looked at; at the end of the output the
            // count is 0 and this adds nothing.
            output.append(buffer.data(), count);
            if (error == asio::error::eof) {
                co_return output;
            }
            if (error) {
                co_return fail(asio_error(error));
            }
        }
    }

    // Waits for the exit and reaps the child: its exit code, none after a signal.
    asio::awaitable<Result<std::optional<int>>> wait_exit() {
        asio::error_code error;
        // A pid descriptor becomes readable when its process ends. Nothing is read from it; the
        // wait only tells that the reaping below won't block the executor's thread.
        co_await exit_watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                                        asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            co_return fail(asio_error(error));
        }
        siginfo_t info{};
        if (!reap(pid_, info)) {
            co_return fail(system_error(errno));
        }
        // Set only after a successful reaping: from here on the pid may be given to another
        // process, and the destructor must not signal it.
        reaped_ = true;
        // A child that calls exit(3) gives 3; one ended by SIGKILL has another si_code and gives
        // an empty value.
        if (info.si_code == CLD_EXITED) {
            co_return std::optional<int>(info.si_status);
        }
        co_return std::optional<int>();
    }

  private:
    pid_t pid_;
    asio::posix::stream_descriptor exit_watch_;
    asio::posix::stream_descriptor output_;
    bool reaped_ = false;
};

}  // namespace

asio::awaitable<Result<ChildOutput>> run_child_for_output(std::string program,
                                                          std::vector<std::string> argv) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    Spawned spawned = QV_CO_TRY(spawn_with_pipes(program, argv, false, false));
    // Through syscall: this C library declares pidfd_open without C linkage for C++.
    UniqueFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0)));
    // No object owns the pid yet at this point, so the child has to be ended by hand.
    if (!pid_fd) {
        const int error = errno;
        kill_and_reap(spawned.pid);
        co_return fail(system_error(error));
    }
    RunningChild child(spawned.pid, asio::posix::stream_descriptor(executor, pid_fd.release()),
                       asio::posix::stream_descriptor(executor, spawned.output.release()));

    // Both run together because a child that fills the pipe blocks until someone reads it, and
    // would never exit if the exit were awaited first.
    auto [output, exit_code] = co_await (child.read_output() && child.wait_exit());
    if (!exit_code) {
        co_return fail(std::move(exit_code).error());
    }
    if (!output) {
        co_return fail(std::move(output).error());
    }
    co_return ChildOutput{*exit_code, std::move(*output)};
}

Result<PipedChild> PipedChild::spawn(const std::string& program,
                                     const std::vector<std::string>& argv) {
    // The two flags ask for a pipe on standard input and for a separate process group.
    Spawned spawned = QV_TRY(spawn_with_pipes(program, argv, true, true));
    return PipedChild(spawned.pid, std::move(spawned.input), std::move(spawned.output));
}

// The source's pid becomes -1, so only the new object's destructor can kill the child.
PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)) {}

PipedChild::~PipedChild() {
    if (pid_ > 0) {
        kill_and_reap(pid_);
    }
}

// The caller now owns the descriptor. Closing it is what lets the child see the end of its input,
// as no other write end is left open here.
UniqueFd PipedChild::take_input() {
    return std::move(input_);
}

UniqueFd PipedChild::take_output() {
    return std::move(output_);
}

// The pid is given up before the wait, so neither the destructor nor a later kill can signal a
// number that may already be reused. The child's output has to be drained meanwhile: a child
// blocked on a full pipe does not end.
Result<std::optional<int>> PipedChild::wait_exit() {
    siginfo_t info{};
    if (!reap(std::exchange(pid_, -1), info)) {
        return fail(system_error(errno));
    }
    if (info.si_code == CLD_EXITED) {
        return std::optional<int>(info.si_status);
    }
    return std::optional<int>();
}

void PipedChild::kill_and_wait() {
    // Does nothing once the child was waited for or moved away.
    if (pid_ > 0) {
        kill_and_reap(std::exchange(pid_, -1));
    }
}

}  // namespace quorvane::os
