#include "os/linux/input_pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
                                                uid_t session_user, std::string display) {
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
    return InputPipeServer(std::move(fd), session_user, std::move(display));
}

bool InputPipeServer::allowed(int connection) const {
    ucred peer{};
    socklen_t length = sizeof(peer);
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           (peer.uid == 0 || peer.uid == session_user_);
}

Result<UniqueFd> take_host(int connection, std::string_view display) {
    // The host gets the writing end and the reading end, the broker keeps only the reading
    // end, so that the host's hang-up ends the queue.
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return fail(Error(os_error_text(errno)).context("очередь ввода"));
    }
    UniqueFd queue_read(ends[0]);
    const UniqueFd queue_write(ends[1]);
    QueueHandOver answer(kInputPipeTaken, display);
    msghdr& message = answer.message;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int handed[2] = {queue_write.get(), queue_read.get()};
    std::memcpy(CMSG_DATA(header), handed, sizeof(handed));
    if (::sendmsg(connection, &message, MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(answer.data.iov_len)) {
        return fail(Error(os_error_text(errno)).context("канал ввода"));
    }
    return queue_read;
}

Result<std::optional<ServedHost>> InputPipeServer::accept(std::chrono::milliseconds wait) {
    if (!wait_readable(fd_.get(), wait)) {
        return std::optional<ServedHost>{};
    }
    UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) {
            return std::optional<ServedHost>{};
        }
        return fail(os_error_text(errno));
    }
    if (!allowed(client.get())) {
        ++refused_;
        return std::optional<ServedHost>{};
    }
    auto queue = take_host(client.get(), display_);
    if (!queue) {
        return std::optional<ServedHost>{};  // gone before it was taken
    }
    return std::optional<ServedHost>(ServedHost{std::move(client), std::move(*queue)});
}

int InputPipeServer::refuse_waiting(const std::function<bool(std::span<const uint8_t>)>& request) {
    int count = 0;
    for (;;) {
        const UniqueFd waiting(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!waiting) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return count;
        }
        if (!allowed(waiting.get())) {
            ++refused_;
        } else if (request) {
            // Only what came with the connection, never waited for: the broker's host is not
            // held up by whoever knocks.
            uint8_t bytes[16] = {};
            const ssize_t got = ::recv(waiting.get(), bytes, sizeof bytes, MSG_DONTWAIT);
            if (got > 0 && static_cast<size_t>(got) <= sizeof bytes &&
                request(std::span<const uint8_t>(bytes, static_cast<size_t>(got)))) {
                const uint8_t passed = kInputPipeRequestPassed;
                (void)::send(waiting.get(), &passed, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        ++count;
    }
}

PipeRead read_pipe_message(int queue, std::chrono::milliseconds wait) {
    PipeRead result;
    pollfd ready{queue, POLLIN | POLLRDHUP, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) {
        return result;
    }
    // One read takes the message: the host may take messages off the same queue at any
    // moment, so a length looked at first could be another message's. MSG_TRUNC gives the
    // whole message's length however little of it fits.
    thread_local std::vector<uint8_t> buffer(kInputPipeMessageLimit + 1);
    const ssize_t length = ::recv(queue, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (length < 0 && (errno == EAGAIN || errno == EINTR)) {
        return result;
    }
    if (length == 0) {
        // An empty message and the end of the connection read alike: the hang-up tells.
        pollfd entry{queue, POLLRDHUP, 0};
        if (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0) {
            result.state = PipeRead::State::Gone;
            return result;
        }
        result.state = PipeRead::State::Message;
        return result;
    }
    if (length < 0 || static_cast<size_t>(length) > kInputPipeMessageLimit) {
        result.state = PipeRead::State::Gone;
        return result;
    }
    // The sequence number is the host's own bookkeeping; what follows is the message.
    const size_t header = std::min(static_cast<size_t>(length), kInputQueueSequenceSize);
    result.bytes.assign(buffer.begin() + static_cast<long>(header), buffer.begin() + length);
    result.state = PipeRead::State::Message;
    return result;
}

}  // namespace quorvane::os
