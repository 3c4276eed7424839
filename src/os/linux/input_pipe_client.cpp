#include "os/linux/input_pipe_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "common/system_error.h"

namespace quorvane::os {

Result<InputPipeClient> InputPipeClient::connect(const std::string& path, uid_t server_uid) {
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
    // Connected only once taken: a host queued behind another one would otherwise send into
    // a connection that the broker reads, and carries out, only after the other has left.
    pollfd entry{fd.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(kInputPipeTakenWait.count()));
    } while (ready < 0 && errno == EINTR);
    uint8_t answer = 0;
    if (ready <= 0 || ::recv(fd.get(), &answer, 1, MSG_DONTWAIT) != 1 ||
        answer != kInputPipeTaken) {
        return fail(Error("канал ввода: посредник занят другим хостом", ErrorKind::NotFound));
    }
    return InputPipeClient(std::move(fd));
}

bool InputPipeClient::write_message(std::span<const uint8_t> message) {
    if (!fd_) {
        return false;
    }
    ssize_t sent = ::send(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent >= 0 && static_cast<size_t>(sent) == message.size();
}

}  // namespace quorvane::os
