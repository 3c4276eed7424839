// A TLS front as ordinary web servers run one: OpenSSL with its defaults (Python's ssl module,
// the library nginx and Apache use), so TLS 1.3 comes with two session tickets after the
// handshake. It takes one request per connection, hands it to a plain local server and passes
// that server's answer back over TLS, whatever the answer is (a short body, silence).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "net/quic/tls.h"
#include "support/temp_dir.h"

namespace quorvane::net::test {

enum class OpenSslVersions {
    kDefault,    // TLS 1.3 (and what OpenSSL also accepts), session tickets on
    kUpToTls12,  // maximum_version = TLSv1_2
};

class OpenSslTlsFront {
  public:
    // Fronts the plain server on 127.0.0.1:`backend_port`; throws when it cannot start.
    OpenSslTlsFront(uint16_t backend_port, const quic::CertifiedKey& certificate,
                    OpenSslVersions versions = OpenSslVersions::kDefault);
    ~OpenSslTlsFront();
    OpenSslTlsFront(const OpenSslTlsFront&) = delete;
    OpenSslTlsFront& operator=(const OpenSslTlsFront&) = delete;

    uint16_t port() const { return port_; }

  private:
    quorvane::test::TempDir folder_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace quorvane::net::test
