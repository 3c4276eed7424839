// A stand-in for the input broker's socket: a Unix SOCK_SEQPACKET listener that collects the
// messages host processes send, one entry per message.
#pragma once

#include <cstdint>
#include <filesystem>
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

    // Accepts waiting connections and gives every message that arrived since the last call.
    std::vector<std::vector<uint8_t>> take_messages();
    // Hangs up on every connected client (their next write fails).
    void hang_up();
    // Stops listening: later connection attempts fail.
    void stop();
    int connections() const { return accepted_total_; }

  private:
    void accept_waiting();

    std::filesystem::path path_;
    int listener_ = -1;
    std::vector<int> clients_;
    int accepted_total_ = 0;
};

}  // namespace quorvane::test
