#include "net/quic/errors.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/peer_text.h"
#include "net/quic/library_errors.h"

namespace quorvane::net {
namespace {

// The texts that start each kind of close; `close_kind` tells the kinds apart by them, so a
// text here is changed together with its kind.
constexpr std::string_view kClosedHereText = "соединение закрыто этой стороной";
constexpr std::string_view kPeerEndedText = "другая сторона завершила соединение";
constexpr std::string_view kPeerErrorText = "другая сторона закрыла соединение с ошибкой ";
constexpr std::string_view kPeerAbortedStart = "другая сторона прервала ";
constexpr std::string_view kPeerResetText = "другая сторона сбросила соединение";

}  // namespace

CloseKind close_kind(const Error& error) {
    if (!error.is(ErrorKind::Closed)) {
        return CloseKind::NotAClose;
    }
    const std::string& root = error.root();
    if (root == kClosedHereText) {
        return CloseKind::ClosedHere;
    }
    if (root.starts_with(kPeerEndedText)) {
        return CloseKind::PeerEnded;
    }
    if (root.starts_with(kPeerErrorText)) {
        return CloseKind::PeerClosedWithError;
    }
    if (root.starts_with(kPeerAbortedStart) || root == kPeerResetText) {
        return CloseKind::PeerAborted;
    }
    return CloseKind::NotAClose;
}

namespace quic {

Error closed_stream_error() {
    return Error("поток закрыт", ErrorKind::Closed);
}

Error stream_reset_error(uint64_t code) {
    return Error(fmt::format("другая сторона сбросила поток (ошибка {})", code), ErrorKind::Closed);
}

Error stopped_error(std::optional<uint64_t> code) {
    if (!code) {
        return Error("другая сторона остановила поток", ErrorKind::Closed);
    }
    return Error(fmt::format("другая сторона остановила поток (ошибка {})", *code),
                 ErrorKind::Closed);
}

Error locally_closed_error() {
    return Error(std::string(kClosedHereText), ErrorKind::Closed);
}

Error peer_reset_error() {
    return Error(std::string(kPeerResetText), ErrorKind::Closed);
}

Error endpoint_closed_error() {
    return Error("порт соединений закрыт этой стороной", ErrorKind::Closed);
}

Error silent_peer_error(bool handshaking) {
    // A handshake that nobody answered is a time-out like a caller's deadline, which may end
    // at the very same moment: whichever comes first, the caller sees that the peer did not
    // answer. Neither text starts like a close the peer sent: nobody closed this connection.
    if (handshaking) {
        return Error("другая сторона не ответила", ErrorKind::Timeout);
    }
    return Error("другая сторона перестала отвечать", ErrorKind::Closed);
}

Error peer_close_error(const ngtcp2_connection_close_error& close) {
    const std::string reason = quorvane::sanitize_peer_text(
        {reinterpret_cast<const char*>(close.reason), close.reasonlen});
    if (close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        // Code 0 is a normal end: no code to show; its reason is the peer's own note ("bye"),
        // kept for the log.
        if (close.error_code == 0) {
            if (reason.empty()) {
                return Error(std::string(kPeerEndedText), ErrorKind::Closed);
            }
            return Error(fmt::format("{} ({})", kPeerEndedText, reason), ErrorKind::Closed);
        }
        if (reason.empty()) {
            return Error(fmt::format("{}{}", kPeerErrorText, close.error_code), ErrorKind::Closed);
        }
        return Error(fmt::format("{}{}: {}", kPeerErrorText, close.error_code, reason),
                     ErrorKind::Closed);
    }
    // An application's close before the handshake ended travels as this transport error,
    // without its code or reason.
    if (close.error_code == NGTCP2_APPLICATION_ERROR && reason.empty()) {
        return Error(fmt::format("{}подключение", kPeerAbortedStart), ErrorKind::Closed);
    }
    // The code is the peer's: a known one in our words, any other as a number.
    const std::string code = transport_error_text(close.error_code);
    if (reason.empty()) {
        return Error(fmt::format("{}соединение: {}", kPeerAbortedStart, code), ErrorKind::Closed);
    }
    return Error(fmt::format("{}соединение: {}: {}", kPeerAbortedStart, code, reason),
                 ErrorKind::Closed);
}

}  // namespace quic
}  // namespace quorvane::net
