/*
 * Sets up an endpoint's log memory, comparing clocks by address: the system clock selects the
 * process-wide silence record, another clock a private one.
 */
#include "net/endpoint_notes.h"

#include "common/runtime/timer_clock.h"

namespace quorvane::net {

EndpointNotes::EndpointNotes(const MonotonicClock& clock)
    : incoming_lines_(kIncomingLineBurst, kIncomingLineRefill, clock),
      silence_(&clock == &static_cast<const MonotonicClock&>(quorvane::system_timer_clock())
                   ? process_server_silence()
                   : std::make_shared<ServerSilence>(clock)) {}

}  // namespace quorvane::net
