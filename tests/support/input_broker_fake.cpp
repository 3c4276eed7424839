/*
 * Listens on a Unix socket, gives each host that connects a queue, and hands a test the messages
 * found on those queues. One thread accepts; a second, started by read_paced() or
 * race_take_backs(), may read beside it into a list of its own. The mutex guards that list and the
 * descriptor lists. A byte in the wake pipe ends the acceptor, and stopping_ ends the reader. A
 * failed setup shows only in ok().
 */
#include "support/input_broker_fake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "os/linux/input_pipe_client.h"
#include "os/linux/input_pipe_server.h"

namespace quorvane::test {

FakeInputBroker::FakeInputBroker(std::filesystem::path path, std::string display)
    : path_(std::move(path)), display_(std::move(display)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path_.string();
    // The text and its closing zero must both fit sun_path: with Linux's 108 bytes, 107 characters
    // pass and 108 do not. Returning here leaves listener_ at -1, so ok() is false.
    if (text.size() >= sizeof(address.sun_path) || ::pipe2(wake_, O_CLOEXEC) != 0) {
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
    // Set before the thread starts, because accept_loop() reads it without the lock.
    listener_ = fd;
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeInputBroker::~FakeInputBroker() {
    // The reader ends first, as race_loop() uses queue descriptors outside the lock; then the
    // acceptor, so that no host is added after hang_up() has emptied the lists.
    stopping_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
    stop();
    hang_up();
    for (int fd : wake_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Takes every host at once, the way the broker takes the one it serves.
void FakeInputBroker::accept_loop() {
    for (;;) {
        pollfd entries[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0 || entries[1].revents != 0) {
            return;
        }
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        // Listed before it is told, so that whatever it sends next is found.
        std::lock_guard lock(mutex_);
        auto queue = os::take_host(client, display_);
        if (!queue) {
            ::close(client);
            continue;
        }
        clients_.push_back(client);
        queues_.push_back(queue->release());
        ++accepted_total_;
    }
}

std::optional<std::vector<uint8_t>> FakeInputBroker::take_from(int queue) {
    std::vector<uint8_t> buffer(65536);
    const ssize_t got = ::recv(queue, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < static_cast<ssize_t>(os::kInputQueueSequenceSize)) {
        return std::nullopt;
    }
    buffer.resize(static_cast<size_t>(got));
    buffer.erase(buffer.begin(), buffer.begin() + os::kInputQueueSequenceSize);
    return buffer;
}

std::optional<std::vector<uint8_t>> FakeInputBroker::take_one_locked() {
    // Each call starts at the queue accepted first, so messages of several hosts come out by host,
    // not by arrival.
    for (int queue : queues_) {
        if (auto message = take_from(queue)) {
            return message;
        }
    }
    return std::nullopt;
}

std::vector<std::vector<uint8_t>> FakeInputBroker::take_messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<uint8_t>> messages;
    while (auto message = take_one_locked()) {
        messages.push_back(std::move(*message));
    }
    return messages;
}

void FakeInputBroker::read_paced(std::chrono::microseconds every) {
    reader_ = std::thread([this, every] { paced_loop(every); });
}

void FakeInputBroker::paced_loop(std::chrono::microseconds every) {
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
        std::this_thread::sleep_until(next);
        // Limits the catching up after a late wake-up. With `every` at 1000 and a wake-up at 5000
        // instead of 0, `next` becomes 4000, 5000, then 6000: two more takes follow at once, where
        // plain adding would allow five.
        next = std::max(next + every, std::chrono::steady_clock::now() - every);
        std::lock_guard lock(mutex_);
        if (auto message = take_one_locked()) {
            paced_.push_back(std::move(*message));
        }
    }
}

void FakeInputBroker::race_take_backs() {
    reader_ = std::thread([this] { race_loop(); });
}

void FakeInputBroker::race_loop() {
    // The head each queue had when last looked at: only a take by someone else moves it.
    std::map<int, uint64_t> seen;
    while (!stopping_) {
        std::vector<int> queues;
        {
            std::lock_guard lock(mutex_);
            queues = queues_;
        }
        for (int queue : queues) {
            uint8_t head[os::kInputQueueSequenceSize] = {};
            const ssize_t got = ::recv(queue, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
            const auto sequence =
                got > 0 ? os::queued_sequence({head, static_cast<size_t>(got)}) : std::nullopt;
            if (!sequence) {
                continue;
            }
            const auto known = seen.find(queue);
            if (known == seen.end() || known->second == *sequence) {
                seen[queue] = *sequence;
                continue;
            }
            // A head that went from 7 to 8 means someone else took 7, so this takes the message
            // now in front. The entry is forgotten first, because this take moves the head too and
            // would otherwise pass for another reader's on the next round.
            seen.erase(known);
            if (auto message = take_from(queue)) {
                std::lock_guard lock(mutex_);
                paced_.push_back(std::move(*message));
            }
        }
    }
}

std::vector<std::vector<uint8_t>> FakeInputBroker::paced_messages() {
    std::lock_guard lock(mutex_);
    return std::exchange(paced_, {});
}

void FakeInputBroker::hang_up() {
    std::lock_guard lock(mutex_);
    for (int fd : clients_) {
        ::close(fd);
    }
    for (int fd : queues_) {
        ::close(fd);
    }
    clients_.clear();
    queues_.clear();
}

// Hosts already connected stay, and their messages can still be taken. The thread is joined before
// the listener closes, since it polls that descriptor; a second call finds nothing left to do.
void FakeInputBroker::stop() {
    if (acceptor_.joinable()) {
        const char byte = 0;
        (void)::write(wake_[1], &byte, 1);
        acceptor_.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
        ::unlink(path_.c_str());
    }
}

}  // namespace quorvane::test
