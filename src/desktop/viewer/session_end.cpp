/*
 * Turns the way a host connection ended into the status the session acts on and the log line its
 * user reads.
 */
#include "desktop/viewer/session_end.h"

#include <fmt/format.h>

#include "common/peer_text.h"
#include "net/session_errors.h"

namespace quorvane::viewer {

Status host_close_outcome(Status outcome, std::optional<std::string> peer_reason, bool peer_ended) {
    // A reason from the host wins over whatever the outcome holds, even success. Its text comes
    // from the other computer, so it is sanitized before it becomes a terminal error.
    if (peer_reason) {
        return fail(net::terminal(sanitize_peer_text(*peer_reason)));
    }
    // Only what broke because of the close: a refused password, say, stays what it was.
    if (!outcome && peer_ended &&
        (outcome.error().is(ErrorKind::Closed) || outcome.error().is(ErrorKind::EarlyEof))) {
        return fail(std::string(kHostEndedText), kHostEnded);
    }
    return outcome;
}

LossLine loss_line(const Error& outcome, unsigned attempt) {
    if (outcome.is(kHostEnded)) {
        return {LogLevel::Info, fmt::format("{}; переподключение {}", kHostEndedText, attempt)};
    }
    return {LogLevel::Warn,
            fmt::format("сеанс прерван: {}; переподключение {}", outcome.full(), attempt)};
}

}  // namespace quorvane::viewer
