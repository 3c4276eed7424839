// GnuTLS, and ngtcp2's half that speaks it, are opened the first time a TLS session, a
// certificate or a QUIC endpoint is made, not when the program starts: with the libraries they
// pull in (p11-kit, nettle, gmp, libtasn1, libidn2, libunistring) they are a large cost of the
// start, and the main window shows its first frame before it connects anywhere. The gnutls_* and
// ngtcp2_crypto_* functions this program calls are defined in tls_forwarders.cpp and reach the
// real ones through the opened libraries.
#pragma once

#include "common/error.h"
#include "os/lazy_library.h"

namespace quorvane::net {

// libgnutls and libngtcp2_crypto_gnutls, of the sonames built against.
os::LazyLibraries& tls_libraries();

// Opens the libraries once; later calls give the first answer. Called where TLS is first used,
// so that a missing library is an error value.
inline Status load_tls() {
    return tls_libraries().load();
}

// Frees what GnuTLS allocated and handed over (its `gnutls_free`, which is a variable).
void tls_free(void* data);

}  // namespace quorvane::net
