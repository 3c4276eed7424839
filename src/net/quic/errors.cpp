#include "net/quic/errors.h"

#include <string>

#include <fmt/format.h>

#include "common/peer_text.h"

namespace quorvane::net::quic {

Error closed_stream_error() {
    return Error("closed stream", ErrorKind::Closed);
}

Error stream_reset_error(uint64_t code) {
    return Error(fmt::format("stream reset by peer: error {}", code), ErrorKind::Closed);
}

Error stopped_error(std::optional<uint64_t> code) {
    if (!code) {
        return Error("stopped by peer", ErrorKind::Closed);
    }
    return Error(fmt::format("stopped by peer: error {}", *code), ErrorKind::Closed);
}

Error locally_closed_error() {
    return Error("closed", ErrorKind::Closed);
}

Error peer_close_error(const ngtcp2_connection_close_error& close) {
    const std::string reason = quorvane::sanitize_peer_text(
        {reinterpret_cast<const char*>(close.reason), close.reasonlen});
    if (close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        if (reason.empty()) {
            return Error(fmt::format("closed by peer: {}", close.error_code), ErrorKind::Closed);
        }
        return Error(fmt::format("closed by peer: {} (code {})", reason, close.error_code),
                     ErrorKind::Closed);
    }
    if (reason.empty()) {
        return Error(fmt::format("aborted by peer: error {:#x}", close.error_code),
                     ErrorKind::Closed);
    }
    return Error(fmt::format("aborted by peer: error {:#x}: {}", close.error_code, reason),
                 ErrorKind::Closed);
}

}  // namespace quorvane::net::quic
