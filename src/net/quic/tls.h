// TLS 1.3 for QUIC with GnuTLS: the certificates and the client and server
// configurations, and the session of one connection wired to ngtcp2.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/error_types.h"

namespace quorvane::net::quic {

// A private key with its certificate.
class CertifiedKey {
  public:
    CertifiedKey(gnutls_x509_crt_t certificate, gnutls_x509_privkey_t key);
    ~CertifiedKey();
    CertifiedKey(const CertifiedKey&) = delete;
    CertifiedKey& operator=(const CertifiedKey&) = delete;

    gnutls_x509_crt_t certificate() const { return certificate_; }
    gnutls_x509_privkey_t key() const { return key_; }
    // The certificate in DER form.
    const std::vector<uint8_t>& der() const { return der_; }

  private:
    gnutls_x509_crt_t certificate_;
    gnutls_x509_privkey_t key_;
    std::vector<uint8_t> der_;
};

// A fresh ECDSA P-256 key and a self-signed certificate for the DNS name
// `name`, signed with ECDSA-SHA256, valid from a day ago for ten years unless
// other times are given.
Result<std::shared_ptr<const CertifiedKey>> generate_self_signed(
    std::string_view name, std::optional<std::chrono::system_clock::time_point> not_before = {},
    std::optional<std::chrono::system_clock::time_point> not_after = {});

// What the server side of every connection of an endpoint presents.
class ServerCryptoConfig {
  public:
    // `certificate` is presented with the private key of `key` (normally the
    // same pair; tests pair a certificate with a foreign key).
    static Result<std::shared_ptr<const ServerCryptoConfig>> create(
        std::shared_ptr<const CertifiedKey> certificate, std::shared_ptr<const CertifiedKey> key,
        std::vector<std::string> alpn);
    ~ServerCryptoConfig();

    gnutls_certificate_credentials_t credentials() const { return credentials_; }
    gnutls_priority_t priority() const { return priority_; }
    const std::vector<std::string>& alpn() const { return alpn_; }

  private:
    ServerCryptoConfig() = default;
    std::shared_ptr<const CertifiedKey> certificate_;
    std::shared_ptr<const CertifiedKey> key_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
    std::vector<std::string> alpn_;
};

// What the client side of outgoing connections uses. Without trust anchors
// any server certificate is accepted (the handshake signature is still checked
// against the certificate's key); with them, the certificate must chain to an
// anchor, and which names it must carry is the caller's to check
// (`certificate_is_for`) once the handshake is done.
class ClientCryptoConfig {
  public:
    static Result<std::shared_ptr<const ClientCryptoConfig>> create(
        std::vector<std::string> alpn, std::optional<std::string> trust_anchors_pem = std::nullopt);
    ~ClientCryptoConfig();

    gnutls_certificate_credentials_t credentials() const { return credentials_; }
    gnutls_priority_t priority() const { return priority_; }
    const std::vector<std::string>& alpn() const { return alpn_; }
    bool verifies_certificate() const { return verify_; }

  private:
    ClientCryptoConfig() = default;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
    std::vector<std::string> alpn_;
    bool verify_ = false;
};

// The TLS session of one QUIC connection: hands handshake data, secrets and
// transport parameters between GnuTLS and the ngtcp2 connection that
// `conn_ref` leads to. `server_name` must outlive the session. Our transport
// parameters never carry grease_quic_bit unless `announce_grease_quic_bit`
// (set only by tests).
Result<gnutls_session_t> make_server_session(const ServerCryptoConfig& config,
                                             ngtcp2_crypto_conn_ref* conn_ref,
                                             bool announce_grease_quic_bit);
Result<gnutls_session_t> make_client_session(const ClientCryptoConfig& config,
                                             ngtcp2_crypto_conn_ref* conn_ref,
                                             const std::string& server_name,
                                             bool announce_grease_quic_bit);

// Transport parameters without the grease_quic_bit parameter: the peer's, so
// that our packets always keep the fixed bit, and our own, so that the peer's
// do.
std::vector<uint8_t> without_grease_quic_bit(std::span<const uint8_t> parameters);

// Why the server certificate of a client session was refused in the handshake: nothing when
// no check ran or it passed.
std::optional<std::string> certificate_refusal(gnutls_session_t session);

// Whether the certificate (DER) is issued for `name`: an IP address written as text is looked
// for among the certificate's addresses, anything else among its DNS names.
bool certificate_is_for(std::span<const uint8_t> der, const std::string& name);

// The ALPN protocol both sides agreed on, or empty.
std::string selected_alpn(gnutls_session_t session);
// The DER bytes of the first certificate the peer presented.
std::optional<std::vector<uint8_t>> first_peer_certificate(gnutls_session_t session);

}  // namespace quorvane::net::quic
