// The QUIC library's error values, and the transport error codes a close carries, in Russian
// with their code, as the system's errors are: the library's own English words never reach a
// user. Its word function (`ngtcp2_strerror`) does not link in this program.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "common/system_error.h"

namespace quorvane::net::quic {

const WordedErrorCategory& library_error_category();

// A QUIC library return value (NGTCP2_ERR_*, negative) as an error code of that category.
inline std::error_code library_error_code(int liberr) {
    return {liberr, library_error_category()};
}

// A QUIC transport error code, as a close sent by the peer carries it: "<words> (код 0x..)";
// the TLS alerts of a failed handshake (0x100 + alert) in the alert's words. The code is the
// peer's: one without words here reads "ошибка QUIC (код 0x..)".
std::string transport_error_text(uint64_t code);

}  // namespace quorvane::net::quic
