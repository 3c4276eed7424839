// What an endpoint remembers for its log, so that lines others can cause at will stay few:
// the viewers an ID server announces are told at a bounded rate, and a server's silence over
// UDP once when it falls silent and once when it answers again, with the count between.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "common/clock.h"
#include "common/guarded.h"
#include "common/rate_limiter.h"
#include "net/socket_address.h"

namespace quorvane::net {

class EndpointNotes {
  public:
    // Lines about announced viewers: a burst, then one every refill period.
    static constexpr uint32_t kIncomingLineBurst = 5;
    static constexpr std::chrono::seconds kIncomingLineRefill{20};
    // Servers whose silence is remembered at most; the longest silent is forgotten first.
    static constexpr size_t kSilentServers = 64;

    explicit EndpointNotes(const MonotonicClock& clock);

    // Through `log_limited`: the lines each viewer an ID server announces would write.
    RateLimiter& incoming_lines() { return incoming_lines_; }

    // An attempt over UDP to `server` went unanswered: true when the server has just fallen
    // silent (the line is due), false while it stays so.
    bool udp_unanswered(const SocketAddress& server);
    // `server` answered over UDP: the attempts it left unanswered when it had been silent.
    std::optional<uint64_t> udp_answered(const SocketAddress& server);

  private:
    RateLimiter incoming_lines_;
    struct Silence {
        uint64_t unanswered = 0;
        uint64_t since = 0;
    };
    struct State {
        std::unordered_map<SocketAddress, Silence, SocketAddressHash> silent;
        uint64_t changes = 0;
    };
    Guarded<State> state_;
};

}  // namespace quorvane::net
