// What an endpoint remembers for its log, so that lines others can cause at will stay few:
// the viewers an ID server announces are told at a bounded rate, and a server's silence over
// UDP as `ServerSilence` tells it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/clock.h"
#include "common/rate_limiter.h"
#include "net/server_silence.h"

namespace quorvane::net {

class EndpointNotes {
  public:
    // Lines about announced viewers: a burst, then one every refill period.
    static constexpr uint32_t kIncomingLineBurst = 5;
    static constexpr std::chrono::seconds kIncomingLineRefill{20};

    explicit EndpointNotes(const MonotonicClock& clock);

    // Through `log_limited`: the lines each viewer an ID server announces would write.
    RateLimiter& incoming_lines() { return incoming_lines_; }

    // The servers silent over UDP. Endpoints on the process's own clock share the process's
    // memory (`process_server_silence`); one on a clock of its own keeps its own.
    ServerSilence& server_silence() { return *silence_; }

  private:
    RateLimiter incoming_lines_;
    std::shared_ptr<ServerSilence> silence_;
};

}  // namespace quorvane::net
