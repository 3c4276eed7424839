#include "os/linux/input_pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "common/system_error.h"
#include "os/linux/input_pipe_client.h"
#include "os/linux/known_folders.h"

namespace quorvane::os {
namespace {

bool wait_readable(int fd, std::chrono::milliseconds wait) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    return ready > 0;
}

}  // namespace

Result<UniqueFd> open_runtime_folder(const std::filesystem::path& folder) {
    auto fd = open_owned_folder(folder, 0, 0755);
    if (!fd) {
        return fail(std::move(fd).error().context(
            fmt::format("папка {} занята или небезопасна", folder.string())));
    }
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) {
        return fail(os_error_text(errno));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return failf("папка {} занята или небезопасна: в неё могут писать другие", folder.string());
    }
    return std::move(*fd);
}

Result<InputPipeServer> InputPipeServer::listen(const std::filesystem::path& folder, int folder_fd,
                                                uid_t session_user) {
    const std::string path = (folder / kInputPipeName).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return failf("{}: слишком длинный путь", path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The folder is root's and nobody else may write in it, so the name below cannot be
    // swapped between the unlink and the bind.
    if (::unlinkat(folder_fd, kInputPipeName, 0) != 0 && errno != ENOENT) {
        return fail(Error(os_error_text(errno)).context(path));
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return fail(os_error_text(errno));
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return fail(Error(os_error_text(errno)).context(path));
    }
    if (::fchmodat(folder_fd, kInputPipeName, 0666, 0) != 0 || ::listen(fd.get(), 4) != 0) {
        return fail(Error(os_error_text(errno)).context(path));
    }
    return InputPipeServer(std::move(fd), session_user);
}

Result<std::optional<UniqueFd>> InputPipeServer::accept(std::chrono::milliseconds wait) {
    if (!wait_readable(fd_.get(), wait)) {
        return std::optional<UniqueFd>{};
    }
    UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) {
            return std::optional<UniqueFd>{};
        }
        return fail(os_error_text(errno));
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != session_user_)) {
        ++refused_;
        return std::optional<UniqueFd>{};
    }
    const uint8_t taken = kInputPipeTaken;
    if (::send(client.get(), &taken, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        return std::optional<UniqueFd>{};  // gone before it was taken
    }
    return std::optional<UniqueFd>(std::move(client));
}

int InputPipeServer::refuse_waiting() {
    int count = 0;
    for (;;) {
        const int waiting = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (waiting < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return count;
        }
        ::close(waiting);
        ++count;
    }
}

PipeRead read_pipe_message(int connection, std::chrono::milliseconds wait) {
    PipeRead result;
    pollfd ready{connection, POLLIN | POLLRDHUP, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) {
        return result;
    }
    result.departed = (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    // The peeked length is the whole message's, however little is copied.
    uint8_t probe = 0;
    const ssize_t length = ::recv(connection, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0 && (errno == EAGAIN || errno == EINTR)) {
        return result;
    }
    if (length == 0) {
        // An empty message and the end of the connection read alike: the hang-up tells.
        pollfd entry{connection, POLLRDHUP, 0};
        if (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0) {
            result.state = PipeRead::State::Gone;
            return result;
        }
        ::recv(connection, &probe, 0, MSG_DONTWAIT);
        result.state = PipeRead::State::Message;
        return result;
    }
    if (length < 0 || static_cast<size_t>(length) > kInputPipeMessageLimit) {
        result.state = PipeRead::State::Gone;
        return result;
    }
    result.bytes.assign(static_cast<size_t>(length), 0);
    const ssize_t got = ::recv(connection, result.bytes.data(), result.bytes.size(), MSG_DONTWAIT);
    if (got != length) {
        result.state = PipeRead::State::Gone;
        return result;
    }
    result.state = PipeRead::State::Message;
    return result;
}

}  // namespace quorvane::os
