// A stand-in for the input broker's socket: a Unix SOCK_SEQPACKET listener that takes every
// host process that connects (and tells it so with a queue, as the broker does) and collects
// the messages they send when asked, one entry per message without its sequence number.
// Until asked it reads nothing, like a broker that stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::test {

class FakeInputBroker {
  public:
    explicit FakeInputBroker(std::filesystem::path path);
    ~FakeInputBroker();
    FakeInputBroker(const FakeInputBroker&) = delete;
    FakeInputBroker& operator=(const FakeInputBroker&) = delete;

    bool ok() const { return listener_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

    // Gives every message that arrived since the last call.
    std::vector<std::vector<uint8_t>> take_messages();
    // Hangs up on every connected client, as a broker that ends.
    void hang_up();
    // Stops listening: later connection attempts fail.
    void stop();
    int connections() const { return accepted_total_; }

  private:
    void accept_loop();

    std::filesystem::path path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<int> queues_;
    std::atomic<int> accepted_total_ = 0;
    std::thread acceptor_;
};

}  // namespace quorvane::test
