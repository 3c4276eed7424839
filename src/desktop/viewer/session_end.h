// How the end of a connection to the host reads to the viewer's user: who ended it, and
// whether that was a failure worth a warning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"

namespace quorvane::viewer {

namespace error_kind_names {
inline constexpr ErrorKind::Name host_ended{"host ended"};
}  // namespace error_kind_names

// The host closed the connection with code 0: its user ended the session, or it stopped.
inline constexpr ErrorKind kHostEnded{error_kind_names::host_ended};
inline constexpr std::string_view kHostEndedText = "компьютер завершил сеанс";

// The outcome of a connection once the host's close is known: a close with a reason of its
// own (a non-zero code) ends the session for good with that reason; a close with code 0
// replaces what broke because of it (a closed stream or connection, an early end of a
// stream) with the host's normal end, which is still retried.
Status host_close_outcome(Status outcome, std::optional<std::string> peer_reason, bool peer_ended);

// The log line of a lost connection that is tried again as attempt `attempt`: a normal end
// by the host is news, any other loss a warning.
struct LossLine {
    LogLevel level = LogLevel::Warn;
    std::string text;
};
LossLine loss_line(const Error& outcome, unsigned attempt);

}  // namespace quorvane::viewer
