#include "support/input_broker_fake.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace quorvane::test {

FakeInputBroker::FakeInputBroker(std::filesystem::path path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path_.string();
    if (text.size() >= sizeof(address.sun_path)) {
        return;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    listener_ = fd;
}

FakeInputBroker::~FakeInputBroker() {
    hang_up();
    stop();
}

void FakeInputBroker::accept_waiting() {
    if (listener_ < 0) {
        return;
    }
    while (true) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        clients_.push_back(client);
        ++accepted_total_;
    }
}

std::vector<std::vector<uint8_t>> FakeInputBroker::take_messages() {
    accept_waiting();
    std::vector<std::vector<uint8_t>> messages;
    for (int client : clients_) {
        while (true) {
            std::vector<uint8_t> buffer(65536);
            ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                break;
            }
            buffer.resize(static_cast<size_t>(got));
            messages.push_back(std::move(buffer));
        }
    }
    return messages;
}

void FakeInputBroker::hang_up() {
    accept_waiting();
    for (int client : clients_) {
        ::close(client);
    }
    clients_.clear();
}

void FakeInputBroker::stop() {
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
        ::unlink(path_.c_str());
    }
}

}  // namespace quorvane::test
