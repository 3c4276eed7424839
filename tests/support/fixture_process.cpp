#include "support/fixture_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quorvane::test {
namespace {

// Everything the child needs, built before the fork: the child may not allocate.
struct Prepared {
    std::string program;
    // A program run as another user is run from this descriptor, opened here as root: that
    // user may not be able to reach it by its path (a checkout in root's home).
    UniqueFd program_fd;
    std::vector<std::string> argv_texts;
    std::vector<std::string> env_texts;
    std::vector<char*> argv;
    std::vector<char*> env;
    sigset_t no_signals{};
};

// Why a child could not start: written by the child to a close-on-exec pipe, which ends empty
// when the exec went through.
enum class Stage : int { Find, Become, ParentGone, Exec };

struct StartFailure {
    Stage stage;
    int error;
};

std::string failure_text(const FixtureCommand& command, const StartFailure& failure) {
    const std::string program = command.argv.front();
    const std::string as =
        command.user ? " as user " + std::to_string(*command.user) : std::string();
    switch (failure.stage) {
        case Stage::Find:
            return program + ": not found in PATH";
        case Stage::Become:
            return program + ": cannot become user" + as + ": " + os_error_text(failure.error);
        case Stage::ParentGone:
            return program + ": the test process ended before it started";
        case Stage::Exec:
            break;
    }
    return program + ": cannot run it" + as + ": " + os_error_text(failure.error);
}

// Reports the failure to the parent and ends the child; only async-signal-safe calls.
[[noreturn]] void fail_start(int report_fd, Stage stage, int error) {
    const StartFailure failure{stage, error};
    (void)!write(report_fd, &failure, sizeof failure);
    _exit(127);
}

Status prepare(const FixtureCommand& command, Prepared& prepared) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals != nullptr) {
            variables[std::string(*entry, static_cast<std::size_t>(equals - *entry))] = equals + 1;
        }
    }
    // Whatever a child leaves in its temporary folder goes with this process's folder.
    if (!command.env.contains("TMPDIR")) {
        variables["TMPDIR"] = process_temp_root().string();
    }
    for (const auto& [name, value] : command.env) {
        if (value.empty()) {
            variables.erase(name);
        } else {
            variables[name] = value;
        }
    }
    for (const auto& [name, value] : variables) {
        prepared.env_texts.push_back(name + "=" + value);
    }
    prepared.argv_texts = command.argv;
    for (auto& text : prepared.env_texts) {
        prepared.env.push_back(text.data());
    }
    prepared.env.push_back(nullptr);
    for (auto& text : prepared.argv_texts) {
        prepared.argv.push_back(text.data());
    }
    prepared.argv.push_back(nullptr);
    const std::string& name = command.argv.front();
    prepared.program = name.find('/') == std::string::npos ? find_program(name) : name;
    sigemptyset(&prepared.no_signals);
    if (command.user && !prepared.program.empty()) {
        prepared.program_fd = UniqueFd(open(prepared.program.c_str(), O_RDONLY | O_CLOEXEC));
        if (!prepared.program_fd) {
            return fail(failure_text(command, {Stage::Exec, errno}));
        }
    }
    return {};
}

// Puts `from` (or /dev/null when it is -1) on the child's descriptor `to`.
void place(int from, int to, int null_fd) {
    const int source = from >= 0 ? from : null_fd;
    if (source == to) {
        fcntl(to, F_SETFD, 0);  // keep it open across exec
    } else {
        dup2(source, to);
    }
}

[[noreturn]] void run_child(const FixtureCommand& command, const Prepared& prepared, pid_t parent,
                            int report_fd) {
    if (command.own_group) {
        setpgid(0, 0);
    }
    if (prepared.program.empty()) {
        fail_start(report_fd, Stage::Find, ENOENT);
    }
    // Before the parent-death signal: a change of user clears it.
    if (command.user) {
        const uid_t user = *command.user;
        if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
            setresuid(user, user, user) != 0) {
            fail_start(report_fd, Stage::Become, errno);
        }
    }
    // The signal comes when the starting thread ends; a parent that ended before this line
    // would never send it, so look once more.
    if (command.death_signal != 0) {
        prctl(PR_SET_PDEATHSIG, command.death_signal);
        if (getppid() != parent) {
            fail_start(report_fd, Stage::ParentGone, 0);
        }
    }
    // The test process may block or ignore signals (SIGPIPE); a server must not inherit that.
    sigprocmask(SIG_SETMASK, &prepared.no_signals, nullptr);
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) {
            signal(number, SIG_DFL);
        }
    }
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    place(command.stdin_fd, STDIN_FILENO, null_fd);
    place(command.stdout_fd, STDOUT_FILENO, null_fd);
    place(command.stderr_fd, STDERR_FILENO, null_fd);
    // Every other descriptor goes at the exec (the report pipe and the program's own with
    // it), but one the child keeps.
    close_range(STDERR_FILENO + 1, UINT_MAX, CLOSE_RANGE_CLOEXEC);
    if (command.keep_fd > STDERR_FILENO) {
        fcntl(command.keep_fd, F_SETFD, 0);
    }
    if (prepared.program_fd) {
        fexecve(prepared.program_fd.get(), prepared.argv.data(), prepared.env.data());
    } else {
        execve(prepared.program.c_str(), prepared.argv.data(), prepared.env.data());
    }
    fail_start(report_fd, Stage::Exec, errno);
}

// Whether the child has ended; with `reap`, also collects it (its wait status). Without, the
// child stays a zombie, so its pid and group cannot be given to another process meanwhile.
std::optional<int> ended_now(pid_t pid, bool reap) {
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(pid), &info,
                   WEXITED | WNOHANG | (reap ? 0 : WNOWAIT)) == 0) {
            if (info.si_pid == 0) {
                return std::nullopt;
            }
            return info.si_code == CLD_EXITED ? info.si_status << 8 : info.si_status & 0x7f;
        }
        if (errno != EINTR) {
            return -1;  // not our child (any more)
        }
    }
}

std::optional<int> wait_ended(pid_t pid, std::chrono::milliseconds limit, bool reap) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int exit_watch = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    std::optional<int> status;
    for (;;) {
        status = ended_now(pid, reap);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (status || left.count() <= 0) {
            break;
        }
        if (exit_watch >= 0) {
            pollfd waiter{exit_watch, POLLIN, 0};
            poll(&waiter, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        } else {
            usleep(10'000);
        }
    }
    if (exit_watch >= 0) {
        close(exit_watch);
    }
    return status;
}

}  // namespace

bool process_gone(pid_t pid) {
    const auto line = process_file(pid, "stat");
    if (!line) {
        return true;
    }
    const auto close = line->rfind(')');
    return close == std::string::npos || close + 2 >= line->size() || (*line)[close + 2] == 'Z' ||
           (*line)[close + 2] == 'X';
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string paths = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= paths.size()) {
        std::size_t end = paths.find(':', start);
        if (end == std::string::npos) {
            end = paths.size();
        }
        const auto candidate = std::filesystem::path(paths.substr(start, end - start)) / name;
        if (!candidate.parent_path().empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = end + 1;
    }
    return {};
}

pid_t start_fixture_process(const FixtureCommand& command, std::string* why_not) {
    const auto refuse = [&](std::string reason) {
        if (why_not != nullptr) {
            *why_not = std::move(reason);
        }
        return -1;
    };
    if (command.argv.empty()) {
        return refuse("no program to start");
    }
    Prepared prepared;
    if (auto prepared_well = prepare(command, prepared); !prepared_well) {
        return refuse(prepared_well.error().full());
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return refuse(os_error_text(errno));
    }
    const UniqueFd report_in(report[0]);
    UniqueFd report_out(report[1]);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        run_child(command, prepared, parent, report_out.get());
    }
    const int fork_error = errno;
    report_out.reset();
    if (pid < 0) {
        return refuse(os_error_text(fork_error));
    }
    if (command.own_group) {
        // Also here, so that the group exists whichever of the two runs first.
        setpgid(pid, pid);
    }
    // Empty at the exec; a child that did not get there says why and is collected here, so
    // that no caller mistakes its end for the program's answer.
    StartFailure failure{};
    ssize_t got = 0;
    do {
        got = read(report_in.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        wait_ended(pid, std::chrono::hours(1), true);
        return refuse(failure_text(command, failure));
    }
    return pid;
}

std::optional<int> wait_fixture_process(pid_t pid, std::chrono::milliseconds limit) {
    return wait_ended(pid, limit, true);
}

int end_fixture_process(pid_t pid, bool group, int signal, std::chrono::milliseconds grace) {
    if (pid <= 0) {
        return -1;
    }
    const pid_t target = group ? -pid : pid;
    // What the child started is found while the child runs: once it ends, its children belong
    // to nobody the test can name.
    ProcessTree below;
    const auto hold_all = [&] {
        ::kill(pid, SIGSTOP);
        below.gather(pid, true);
    };
    if (group) {
        if (signal == SIGKILL) {
            hold_all();
        } else {
            below.gather(pid, false);
        }
    }
    kill(target, signal);
    if (!wait_ended(pid, grace, false)) {
        if (group) {
            hold_all();
        }
        kill(target, SIGKILL);
        wait_ended(pid, std::chrono::hours(1), false);
    }
    if (group) {
        kill(target, SIGKILL);  // whatever the child started and left behind
        below.end();
    }
    return wait_ended(pid, std::chrono::hours(1), true).value_or(-1);
}

}  // namespace quorvane::test
