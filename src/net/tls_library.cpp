/*
 * Keeps one instance of the lazily opened TLS libraries, which is never destroyed, and frees
 * GnuTLS memory through a pointer looked up once there.
 */
#include "net/tls_library.h"

#include <gnutls/gnutls.h>

namespace quorvane::net {

os::LazyLibraries& tls_libraries() {
    static auto& libraries =
        *new os::LazyLibraries("GnuTLS", {QUORVANE_GNUTLS_SONAME, QUORVANE_NGTCP2_CRYPTO_SONAME});
    return libraries;
}

void tls_free(void* data) {
    static auto* const release =
        static_cast<gnutls_free_function*>(tls_libraries().function("gnutls_free"));
    (*release)(data);
}

}  // namespace quorvane::net
