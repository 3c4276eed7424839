// GnuTLS's error codes as a category of error codes, so that its errors reach users through
// `os_error_text` in Russian with their code, as the system's do, never in the library's words.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "common/system_error.h"

namespace quorvane::net {

const WordedErrorCategory& tls_error_category();

// A GnuTLS return value (negative) as an error code of that category.
inline std::error_code tls_error_code(int code) {
    return {code, tls_error_category()};
}

// The alerts a TLS handshake ends with (the one this side's stack raised, or one the peer's
// close carries), worded the same way: "<words> (код <alert>)".
const WordedErrorCategory& tls_alert_category();

inline std::error_code tls_alert_code(uint8_t alert) {
    return {alert, tls_alert_category()};
}

// Why a certificate check refused a certificate, from its non-zero status flags (GnuTLS's
// `gnutls_certificate_status_t`): the causes a user can act on in our words; the rarer ones as
// "он не прошёл проверку", with the library's own words in the debug log.
std::string certificate_status_text(unsigned status);

}  // namespace quorvane::net
