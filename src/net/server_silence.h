// What the process remembers of ID servers that leave its attempts over UDP unanswered, so that
// a silence that lasts (no network, a server that is gone) costs the log a few lines an hour
// however often the servers are tried: one when a server falls silent, one with the count of
// unanswered attempts at most every reminder period while it stays so, and one when it answers
// again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/clock.h"
#include "common/guarded.h"
#include "net/socket_address.h"

namespace quorvane::net {

class ServerSilence {
  public:
    // The least time between two lines about a server that stays silent.
    static constexpr std::chrono::minutes kReminderPeriod{20};
    // Servers whose silence is remembered at most; the longest silent is forgotten first.
    static constexpr size_t kSilentServers = 64;

    explicit ServerSilence(const MonotonicClock& clock);

    // The line an unanswered attempt calls for, if any.
    struct Line {
        // The server has just fallen silent; otherwise it stays silent.
        bool fell_silent = false;
        // Attempts left unanswered since it fell silent, this one included.
        uint64_t unanswered = 0;
    };
    std::optional<Line> unanswered(const SocketAddress& server);
    // `server` answered: the attempts it left unanswered when it had been silent.
    std::optional<uint64_t> answered(const SocketAddress& server);

  private:
    struct Silence {
        uint64_t unanswered = 0;
        uint64_t since = 0;
        MonotonicInstant told_at;
    };
    struct State {
        std::unordered_map<SocketAddress, Silence, SocketAddressHash> silent;
        uint64_t changes = 0;
    };
    const MonotonicClock& clock_;
    Guarded<State> state_;
};

// The memory every endpoint on the process's own clock shares: the server probes open a fresh
// endpoint for each round, and a silence one round told of must not be told again by the next.
const std::shared_ptr<ServerSilence>& process_server_silence();

}  // namespace quorvane::net
