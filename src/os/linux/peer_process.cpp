#include "os/linux/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <fmt/core.h>

namespace quorvane::os {
namespace {

// Older C library headers do not name it; the kernel has had it since 6.5.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

// One read of a small /proc file under the process's folder; none when it cannot be read
// (the process is gone).
std::optional<std::string> read_small(int folder, const char* name) {
    const UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return std::nullopt;
    }
    std::string text(1024, '\0');
    const ssize_t got = ::read(fd.get(), text.data(), text.size());
    if (got <= 0) {
        return std::nullopt;
    }
    text.resize(static_cast<size_t>(got));
    return text;
}

bool exited(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

}  // namespace

std::optional<char> parse_proc_stat_state(std::string_view text) {
    const size_t name_end = text.rfind(')');
    if (name_end == std::string_view::npos || text.find('(') > name_end) {
        return std::nullopt;
    }
    // After the name: " <state> <ppid> ...", the state one letter.
    const std::string_view after = text.substr(name_end + 1);
    if (after.size() < 4 || after[0] != ' ' || after[2] != ' ' || after[1] < 'A' ||
        after[1] > 'z') {
        return std::nullopt;
    }
    return after[1];
}

ProcessState process_state_of(char letter) {
    switch (letter) {
        case 'R':
            return ProcessState::Runnable;
        case 'T':
        case 't':
            return ProcessState::Stopped;
        case 'Z':
        case 'X':
        case 'x':
            return ProcessState::Ended;
        case 'S':
        case 'D':
        case 'I':
        case 'P':
        case 'W':
        case 'K':
            return ProcessState::Sleeping;
        default:
            return ProcessState::Unknown;
    }
}

std::optional<PeerProcess> PeerProcess::of_socket(int fd) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0) {
        return std::nullopt;  // in a pid namespace that hides it
    }
    // The kernel's own handle on the peer, so that its pid cannot be taken for another
    // process's once it ends. Without SO_PEERPIDFD (before Linux 6.5) the pid is opened by
    // number, which may name another process should the peer end in between: a look then
    // tells at worst what another process does, for a wait that is bounded all the same.
    int pidfd = -1;
    socklen_t pidfd_length = sizeof(pidfd);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfd_length) != 0) {
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0));
    }
    UniqueFd handle(pidfd);
    if (!handle) {
        return std::nullopt;
    }
    ::fcntl(handle.get(), F_SETFD, FD_CLOEXEC);
    // The folder is opened while the pidfd holds the peer: as long as the pidfd says it runs,
    // the pid named the peer when the folder was opened, and the folder stays the peer's.
    UniqueFd proc(::open(fmt::format("/proc/{}", peer.pid).c_str(),
                         O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!proc) {
        return std::nullopt;
    }
    return PeerProcess(peer.pid, std::move(handle), std::move(proc));
}

ProcessState PeerProcess::state() const {
    if (exited(pidfd_.get())) {
        return ProcessState::Ended;
    }
    const auto text = read_small(proc_.get(), "stat");
    const auto letter = text ? parse_proc_stat_state(*text) : std::nullopt;
    if (!letter) {
        // Gone between the two looks, or unreadable here.
        return exited(pidfd_.get()) ? ProcessState::Ended : ProcessState::Unknown;
    }
    return process_state_of(*letter);
}

}  // namespace quorvane::os
