#include "support/process_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace quorvane::test {
namespace {

// How long the killed processes get to end; SIGKILL is not refused, so this only bounds a
// machine too loaded to schedule them.
constexpr auto kEndWait = std::chrono::seconds(10);

std::optional<pid_t> number_of(std::string_view name) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace

std::vector<pid_t> running_processes() {
    std::vector<pid_t> numbers;
    std::error_code error;
    // Advanced with the error code: an entry that goes while it is listed is no failure.
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        if (const auto pid = number_of(entry->path().filename().native())) {
            numbers.push_back(*pid);
        }
    }
    return numbers;
}

std::optional<std::string> process_file(pid_t pid, std::string_view name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return std::nullopt;
    }
    return read_process_file(file.get());
}

std::optional<std::string> read_process_file(int file) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

// The fields after the name, which ends with the last ')': the state, then the parent.
std::optional<pid_t> parent_of(pid_t pid) {
    const auto line = process_file(pid, "stat");
    if (!line) {
        return std::nullopt;
    }
    const auto close = line->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    const auto state_end = line->find(' ', close + 2);
    if (state_end == std::string::npos) {
        return std::nullopt;
    }
    const auto parent_end = line->find(' ', state_end + 1);
    return number_of(std::string_view(*line).substr(state_end + 1, parent_end - state_end - 1));
}

void ProcessTree::gather(pid_t root, bool stop) {
    // Whatever is orphaned below this process from now on comes to it rather than to init, so
    // that `end` can collect what it killed.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const auto held = [&](pid_t pid) {
        return pid == root || std::any_of(held_.begin(), held_.end(),
                                          [&](const auto& entry) { return entry.first == pid; });
    };
    // A pass finds at least one more level; a child may have a lower number than its parent.
    for (bool found = true; found;) {
        found = false;
        for (const pid_t pid : running_processes()) {
            if (held(pid)) {
                continue;
            }
            const auto parent = parent_of(pid);
            if (!parent || !held(*parent)) {
                continue;
            }
            UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            // The number may have gone to another process between the two looks.
            if (!handle || parent_of(pid) != parent) {
                continue;
            }
            if (stop) {
                ::syscall(SYS_pidfd_send_signal, handle.get(), SIGSTOP, nullptr, 0);
            }
            held_.emplace_back(pid, std::move(handle));
            found = true;
        }
    }
}

void ProcessTree::end() {
    for (const auto& [pid, handle] : held_) {
        ::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    for (const auto& [pid, handle] : held_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ended{handle.get(), POLLIN, 0};
        ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    }
    // Each has ended, so each has come to this process unless its own parent still runs
    // and collects it (then ECHILD here).
    for (const auto& [pid, handle] : held_) {
        siginfo_t info{};
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle.get()), &info,
                 WEXITED | WNOHANG);
    }
    held_.clear();
}

}  // namespace quorvane::test
