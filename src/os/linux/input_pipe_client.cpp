#include "os/linux/input_pipe_client.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "common/system_error.h"

namespace quorvane::os {

Result<InputPipeClient> InputPipeClient::begin(const std::string& path, uid_t server_uid) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return failf("канал ввода: слишком длинный путь «{}»", path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return failf("канал ввода: socket: {}", os_error_text(errno));
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return fail(
            Error(fmt::format("канал ввода: {}", os_error_text(errno)), ErrorKind::NotFound));
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return failf("канал ввода: SO_PEERCRED: {}", os_error_text(errno));
    }
    if (peer.uid != server_uid) {
        return failf("канал ввода: сервер работает от пользователя {}, а не {}", peer.uid,
                     server_uid);
    }
    return InputPipeClient(std::move(fd));
}

Result<bool> InputPipeClient::taken() {
    if (taken_) {
        return true;
    }
    uint8_t answer = 0;
    const ssize_t got = ::recv(fd_.get(), &answer, 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return false;
    }
    if (got == 0) {
        return fail(Error("канал ввода: посредник занят другим хостом", ErrorKind::NotFound));
    }
    if (got < 0) {
        return fail(
            Error(fmt::format("канал ввода: {}", os_error_text(errno)), ErrorKind::NotFound));
    }
    if (answer != kInputPipeTaken) {
        return failf("канал ввода: посредник ответил {} вместо {}", answer, kInputPipeTaken);
    }
    taken_ = true;
    return true;
}

Result<InputPipeClient> InputPipeClient::connect(const std::string& path, uid_t server_uid) {
    auto client = QV_TRY(begin(path, server_uid));
    // Connected only once taken: a host queued behind another one would otherwise send into
    // a connection that the broker reads, and carries out, only after the other has left.
    const auto deadline = std::chrono::steady_clock::now() + kInputPipeTakenWait;
    for (;;) {
        if (QV_TRY(client.taken())) {
            return client;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            return fail(Error(fmt::format("канал ввода: посредник не ответил за {} мс",
                                          kInputPipeTakenWait.count()),
                              ErrorKind::NotFound));
        }
        pollfd entry{client.fd_.get(), POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
    }
}

bool InputPipeClient::write_message(std::span<const uint8_t> message) {
    if (!fd_ || !taken_) {
        return false;
    }
    ssize_t sent = ::send(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent >= 0 && static_cast<size_t>(sent) == message.size();
}

size_t InputPipeClient::unread() const {
    int queued = 0;
    if (!fd_ || ::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0 || queued < 0) {
        return 0;
    }
    return static_cast<size_t>(queued);
}

}  // namespace quorvane::os
