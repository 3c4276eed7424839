// A stand-in for the input broker's socket: a Unix SOCK_SEQPACKET listener that takes every
// host process that connects (and tells it so with a queue, as the broker does) and collects
// the messages they send when asked, one entry per message without its sequence number.
// Until asked it reads nothing, like a broker that stopped; or it reads at a pace of its own,
// one message at a time, like a broker that carries each one out. Its answer names the display
// it was given, as a broker names its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test {

class FakeInputBroker {
  public:
    // The display the broker on the tests' own display answers with.
    static constexpr const char* kDisplay = ":0";

    explicit FakeInputBroker(std::filesystem::path path, std::string display = kDisplay);
    ~FakeInputBroker();
    FakeInputBroker(const FakeInputBroker&) = delete;
    FakeInputBroker& operator=(const FakeInputBroker&) = delete;

    bool ok() const { return listener_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

    // Gives every message that arrived since the last call.
    std::vector<std::vector<uint8_t>> take_messages();
    // From now on takes one message every `every` off the queues, as a broker reads, until
    // destroyed; what it took is given by paced_messages().
    void read_paced(std::chrono::microseconds every);
    std::vector<std::vector<uint8_t>> paced_messages();
    // From now on takes a message off a queue right after someone else took one there, as a
    // broker that goes on reading while the host takes back what it holds; what it took is
    // given by paced_messages().
    void race_take_backs();
    // Hangs up on every connected client, as a broker that ends.
    void hang_up();
    // Stops listening: later connection attempts fail.
    void stop();
    int connections() const { return accepted_total_; }

  private:
    void accept_loop();
    void paced_loop(std::chrono::microseconds every);
    void race_loop();
    // One message off one of the queues, without its sequence number; none when none waits.
    // One message off `queue` without its sequence number; none when the queue is empty.
    static std::optional<std::vector<uint8_t>> take_from(int queue);
    std::optional<std::vector<uint8_t>> take_one_locked();

    std::filesystem::path path_;
    std::string display_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<int> queues_;
    std::atomic<int> accepted_total_ = 0;
    std::vector<std::vector<uint8_t>> paced_;
    std::atomic<bool> stopping_ = false;
    std::thread acceptor_;
    std::thread reader_;
};

}  // namespace quorvane::test
