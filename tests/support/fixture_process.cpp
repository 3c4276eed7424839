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
#include <fstream>

#include "support/temp_dir.h"

extern char** environ;

namespace quorvane::test {
namespace {

// Everything the child needs, built before the fork: the child may not allocate.
struct Prepared {
    std::string program;
    std::vector<std::string> argv_texts;
    std::vector<std::string> env_texts;
    std::vector<char*> argv;
    std::vector<char*> env;
    sigset_t no_signals{};
};

void prepare(const FixtureCommand& command, Prepared& prepared) {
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

[[noreturn]] void run_child(const FixtureCommand& command, const Prepared& prepared, pid_t parent) {
    if (command.own_group) {
        setpgid(0, 0);
    }
    // Before the parent-death signal: a change of user clears it.
    if (command.user) {
        const uid_t user = *command.user;
        if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
            setresuid(user, user, user) != 0) {
            _exit(125);
        }
    }
    // The signal comes when the starting thread ends; a parent that ended before this line
    // would never send it, so look once more.
    if (command.death_signal != 0) {
        prctl(PR_SET_PDEATHSIG, command.death_signal);
        if (getppid() != parent) {
            _exit(126);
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
    if (command.keep_fd > STDERR_FILENO) {
        fcntl(command.keep_fd, F_SETFD, 0);
        if (command.keep_fd > STDERR_FILENO + 1) {
            close_range(STDERR_FILENO + 1, static_cast<unsigned>(command.keep_fd) - 1, 0);
        }
        close_range(static_cast<unsigned>(command.keep_fd) + 1, UINT_MAX, 0);
    } else {
        close_range(STDERR_FILENO + 1, UINT_MAX, 0);
    }
    if (!prepared.program.empty()) {
        execve(prepared.program.c_str(), prepared.argv.data(), prepared.env.data());
    }
    _exit(127);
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
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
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

pid_t start_fixture_process(const FixtureCommand& command) {
    if (command.argv.empty()) {
        return -1;
    }
    Prepared prepared;
    prepare(command, prepared);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        run_child(command, prepared, parent);
    }
    if (pid > 0 && command.own_group) {
        // Also here, so that the group exists whichever of the two runs first.
        setpgid(pid, pid);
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
    kill(target, signal);
    if (!wait_ended(pid, grace, false)) {
        kill(target, SIGKILL);
        wait_ended(pid, std::chrono::hours(1), false);
    }
    if (group) {
        kill(target, SIGKILL);  // whatever the child started and left behind
    }
    return wait_ended(pid, std::chrono::hours(1), true).value_or(-1);
}

}  // namespace quorvane::test
