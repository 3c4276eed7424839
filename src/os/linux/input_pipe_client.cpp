#include "os/linux/input_pipe_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/system_error.h"

namespace quorvane::os {

QueueHandOver::QueueHandOver(uint8_t first, std::string_view display) {
    bytes[0] = first;
    // Receiving: room for the longest answer. Sending: the name, or none when it does not fit.
    size_t length = sizeof(bytes);
    if (first != 0) {
        const size_t name = display.size() <= kBrokerDisplayLimit ? display.size() : 0;
        std::memcpy(bytes + 1, display.data(), name);
        length = 1 + name;
    }
    data = {bytes, length};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
}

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
    auto process = PeerProcess::of_socket(fd.get());
    return InputPipeClient(std::move(fd), std::move(process));
}

Result<bool> InputPipeClient::taken() {
    if (taken_) {
        return true;
    }
    QueueHandOver answer;
    msghdr& message = answer.message;
    const ssize_t got = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC | MSG_TRUNC);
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
    // Every descriptor that came is owned here, however many there are.
    std::vector<UniqueFd> received;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            received.emplace_back(fd);
        }
    }
    if (answer.bytes[0] != kInputPipeTaken) {
        return failf("канал ввода: посредник ответил {} вместо {}", answer.bytes[0],
                     kInputPipeTaken);
    }
    if (received.size() != 2 || (message.msg_flags & MSG_CTRUNC) != 0) {
        return fail("канал ввода: посредник не передал очередь ввода");
    }
    queue_write_ = std::move(received[0]);
    queue_read_ = std::move(received[1]);
    // MSG_TRUNC gives the whole answer's length, however much of it was read.
    const auto length = static_cast<size_t>(got);
    if (length <= 1 + kBrokerDisplayLimit) {
        broker_display_ =
            answer_display(std::span<const uint8_t>(answer.bytes + 1, length - 1)).value_or("");
    }
    taken_ = true;
    return true;
}

Status InputPipeClient::wait_for_answer(std::chrono::steady_clock::time_point deadline) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
        return fail(Error(
            fmt::format("канал ввода: посредник не ответил за {} мс", kInputPipeTakenWait.count()),
            ErrorKind::NotFound));
    }
    pollfd entry{fd_.get(), POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
    return {};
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
        QV_TRY(client.wait_for_answer(deadline));
    }
}

Result<RequestOutcome> InputPipeClient::pass_request(const std::string& path, uid_t server_uid,
                                                     std::span<const uint8_t> message) {
    const auto deadline = std::chrono::steady_clock::now() + kInputPipeTakenWait;
    // A broker turns waiting connections away between two of its host's messages; one that
    // did so in the moment between this connection and its request never saw the request,
    // and is asked again. One that took it answers before it hangs up, so nothing is asked
    // twice.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        auto client = QV_TRY(begin(path, server_uid));
        (void)::send(client.fd_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        for (;;) {
            uint8_t first = 0;
            const ssize_t peeked = ::recv(client.fd_.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked == 1 && first == kInputPipeRequestPassed) {
                return RequestOutcome::Passed;
            }
            if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EINTR)) {
                if (attempt < kAttempts) {
                    break;
                }
                return RequestOutcome::Busy;
            }
            if (peeked == 1) {
                QV_TRY(client.taken());
                if (!client.write_message(message)) {
                    return fail(
                        Error("канал ввода: посредник не принял запрос", ErrorKind::NotFound));
                }
                return RequestOutcome::Passed;
            }
            QV_TRY(client.wait_for_answer(deadline));
        }
    }
}

QueueWrite InputPipeClient::send_message(std::span<const uint8_t> message) {
    if (!taken_) {
        return QueueWrite::Broken;
    }
    std::vector<uint8_t> framed(kInputQueueSequenceSize + message.size());
    for (size_t i = 0; i < kInputQueueSequenceSize; ++i) {
        framed[i] = static_cast<uint8_t>(next_sequence_ >> (8 * i));
    }
    std::copy(message.begin(), message.end(), framed.begin() + kInputQueueSequenceSize);
    const ssize_t sent =
        ::send(queue_write_.get(), framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
        return QueueWrite::Full;
    }
    if (sent < 0 || static_cast<size_t>(sent) != framed.size()) {
        return QueueWrite::Broken;
    }
    ++next_sequence_;
    return QueueWrite::Sent;
}

bool InputPipeClient::wait_for_room(std::chrono::microseconds wait) const {
    if (!taken_) {
        return false;
    }
    // The kernel reports room only once much of the queue is free; a send tried after a short
    // wait finds the room one taken message made.
    timespec limit{static_cast<time_t>(wait.count() / 1000000),
                   static_cast<long>(wait.count() % 1000000) * 1000};
    pollfd entry{queue_write_.get(), POLLOUT, 0};
    return ::ppoll(&entry, 1, &limit, nullptr) >= 0;
}

std::optional<uint64_t> InputPipeClient::oldest_untaken() const {
    if (!taken_) {
        return std::nullopt;
    }
    uint8_t head[kInputQueueSequenceSize] = {};
    const ssize_t got = ::recv(queue_read_.get(), head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0) {
        return std::nullopt;
    }
    return queued_sequence({head, static_cast<size_t>(got)});
}

std::vector<uint64_t> InputPipeClient::take_back() {
    std::vector<uint64_t> taken_back;
    if (!taken_) {
        return taken_back;
    }
    for (;;) {
        // Only the number matters here: the rest of a longer message is dropped by the read.
        uint8_t head[kInputQueueSequenceSize] = {};
        const ssize_t got = ::recv(queue_read_.get(), head, sizeof(head), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return taken_back;
        }
        if (const auto sequence = queued_sequence({head, static_cast<size_t>(got)})) {
            taken_back.push_back(*sequence);
        }
    }
}

bool InputPipeClient::broker_gone() const {
    pollfd entry{fd_.get(), POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

ProcessState InputPipeClient::broker_state() const {
    return process_ ? process_->state() : ProcessState::Unknown;
}

std::optional<std::string> answer_display(std::span<const uint8_t> after_first_byte) {
    if (after_first_byte.empty() || after_first_byte.size() > kBrokerDisplayLimit) {
        return std::nullopt;
    }
    for (const uint8_t byte : after_first_byte) {
        if (byte <= 0x20 || byte >= 0x7f) {
            return std::nullopt;
        }
    }
    return std::string(after_first_byte.begin(), after_first_byte.end());
}

std::optional<uint64_t> queued_sequence(std::span<const uint8_t> message) {
    if (message.size() < kInputQueueSequenceSize) {
        return std::nullopt;
    }
    uint64_t sequence = 0;
    for (size_t i = 0; i < kInputQueueSequenceSize; ++i) {
        sequence |= uint64_t{message[i]} << (8 * i);
    }
    return sequence;
}

}  // namespace quorvane::os
