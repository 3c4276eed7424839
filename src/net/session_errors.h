// The ways a session's password exchange can end that callers act on: a refused password (the
// viewer asks for a new one) and an end the viewer must not retry.
#pragma once

#include <string>

#include "common/error.h"

namespace quorvane::net {

namespace error_kind_names {
inline constexpr ErrorKind::Name password_rejected{"password rejected"};
inline constexpr ErrorKind::Name terminal{"terminal"};
}  // namespace error_kind_names

// "Неверный пароль": the viewer asks for a new password.
inline constexpr ErrorKind kPasswordRejected{error_kind_names::password_rejected};
// The viewer stops reconnecting.
inline constexpr ErrorKind kTerminal{error_kind_names::terminal};

inline const std::string& password_rejected_text() {
    static const std::string text = "Неверный пароль";
    return text;
}
inline Error password_rejected() {
    return Error(password_rejected_text(), kPasswordRejected);
}
inline Error terminal(std::string text) {
    return Error(std::move(text), kTerminal);
}

}  // namespace quorvane::net
