#include "support/process_tree.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace quorvane::test {
namespace {

// How long the killed processes get to end; SIGKILL is not refused, so this only bounds a
// machine too loaded to schedule them.
constexpr auto kEndWait = std::chrono::seconds(10);

std::optional<pid_t> number_of(const std::string& name) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return pid;
}

// The parent of a process, from the fields after its name (which ends with the last ')').
std::optional<pid_t> parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return std::nullopt;
    }
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    const auto state_end = line.find(' ', close + 2);
    if (state_end == std::string::npos) {
        return std::nullopt;
    }
    const auto parent_end = line.find(' ', state_end + 1);
    return number_of(line.substr(state_end + 1, parent_end - state_end - 1));
}

}  // namespace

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
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const auto pid = number_of(entry.path().filename().string());
            if (!pid || held(*pid)) {
                continue;
            }
            const auto parent = parent_of(*pid);
            if (!parent || !held(*parent)) {
                continue;
            }
            UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
            // The number may have gone to another process between the two looks.
            if (!handle || parent_of(*pid) != parent) {
                continue;
            }
            if (stop) {
                ::syscall(SYS_pidfd_send_signal, handle.get(), SIGSTOP, nullptr, 0);
            }
            held_.emplace_back(*pid, std::move(handle));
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
