/*
 * Builds short-lived ECDSA certificates with GnuTLS, each over a key generated on the spot. The
 * work happens in one routine: it fills a certificate field by field, signs it last and hands the
 * pair on as a shared CertifiedKey, while an owning draft frees both handles on an early return.
 * The public functions choose its arguments; the one for an authority also exports the certificate
 * as PEM. An authority has to exist before anything can be issued from it, and the first GnuTLS
 * failure ends the call with an error that names the step.
 */
#include "support/net/test_ca.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>

#include <array>
#include <ctime>

#include <fmt/format.h>

namespace quorvane::net::test {

namespace {

// A key and a certificate under construction, released unless handed on.
struct Draft {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t certificate = nullptr;
    ~Draft() {
        if (certificate != nullptr) {
            gnutls_x509_crt_deinit(certificate);
        }
        if (key != nullptr) {
            gnutls_x509_privkey_deinit(key);
        }
    }
    // The handles are cleared only after the shared object exists, so an allocation that throws
    // still leaves them to the destructor. Once cleared, the destructor skips them and they are
    // not freed twice.
    std::shared_ptr<const quic::CertifiedKey> release() {
        auto made = std::make_shared<const quic::CertifiedKey>(certificate, key);
        certificate = nullptr;
        key = nullptr;
        return made;
    }
};

// GnuTLS reports errors as negative codes, so zero and positive results both pass.
Status check(int rv, std::string_view what) {
    if (rv < 0) {
        return failf("{}: {}", what, gnutls_strerror(rv));
    }
    return {};
}

// A certificate for `name` over a fresh key, signed by `issuer` (itself when null).
struct Shape {
    bool authority = false;
    bool ip_address = false;  // `name` is an IPv4 literal named as an address
    bool expired = false;
};

// With a null `issuer` the certificate is signed with its own fresh key. The issuer is only
// borrowed for the call.
Result<std::shared_ptr<const quic::CertifiedKey>> make_certificate(std::string_view name,
                                                                   bool authority,
                                                                   const quic::CertifiedKey* issuer,
                                                                   Shape shape = {}) {
    shape.authority = authority;
    Draft draft;
    QV_TRY(check(gnutls_x509_privkey_init(&draft.key), "key"));
    QV_TRY(check(gnutls_x509_privkey_generate(draft.key, GNUTLS_PK_ECDSA,
                                              GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
                 "key"));
    QV_TRY(check(gnutls_x509_crt_init(&draft.certificate), "certificate"));
    auto* crt = draft.certificate;
    std::array<uint8_t, 8> serial{};
    QV_TRY(check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()), "serial"));
    // A DER integer is signed, so a set top bit would make the serial negative. Clearing it turns
    // a first byte of 0xFF into 0x7F.
    serial[0] &= 0x7F;
    const std::time_t now = std::time(nullptr);
    QV_TRY(check(gnutls_x509_crt_set_version(crt, 3), "version"));
    QV_TRY(check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial"));
    // Both ends of the validity move by the same shift. Normally it runs from 1 hour ago to 24
    // hours ahead; when expired, from 49 hours ago to 24 hours ago.
    const std::time_t shift = shape.expired ? -48 * 3600 : 0;
    QV_TRY(check(gnutls_x509_crt_set_activation_time(crt, now - 3600 + shift), "activation"));
    QV_TRY(check(gnutls_x509_crt_set_expiration_time(crt, now + 24 * 3600 + shift), "expiration"));
    QV_TRY(check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                               static_cast<unsigned>(name.size())),
                 "name"));
    // This puts the public half of the key into the certificate, and it has to be there before the
    // signature is made over it.
    QV_TRY(check(gnutls_x509_crt_set_key(crt, draft.key), "key"));
    if (authority) {
        // The 1 marks a certificate authority, and the negative path length means that no limit on
        // the chain below it is written.
        QV_TRY(check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "constraints"));
        QV_TRY(check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_KEY_CERT_SIGN), "usage"));
    } else if (shape.ip_address) {
        std::array<uint8_t, 4> address{};
        const std::string text(name);
        if (::inet_pton(AF_INET, text.c_str(), address.data()) != 1) {
            return fail("not an IPv4 address");
        }
        QV_TRY(check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, address.data(),
                                                          address.size(), GNUTLS_FSAN_SET),
                     "alt name"));
        QV_TRY(check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints"));
        QV_TRY(check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage"));
    } else {
        QV_TRY(check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                          static_cast<unsigned>(name.size()),
                                                          GNUTLS_FSAN_SET),
                     "alt name"));
        QV_TRY(check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints"));
        QV_TRY(check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage"));
    }
    // The signature covers all the fields set above, so nothing may be changed in the certificate
    // after this step.
    auto* signer_crt = issuer != nullptr ? issuer->certificate() : crt;
    auto* signer_key = issuer != nullptr ? issuer->key() : draft.key;
    QV_TRY(check(gnutls_x509_crt_sign2(crt, signer_crt, signer_key, GNUTLS_DIG_SHA256, 0), "sign"));
    return draft.release();
}

}  // namespace

Result<TestCa> make_test_ca(std::string_view common_name) {
    auto authority = QV_TRY(make_certificate(common_name, true, nullptr));
    gnutls_datum_t pem{};
    QV_TRY(check(gnutls_x509_crt_export2(authority->certificate(), GNUTLS_X509_FMT_PEM, &pem),
                 "export"));
    std::string text(reinterpret_cast<const char*>(pem.data), pem.size);
    // The PEM buffer was allocated by GnuTLS and belongs to the caller, so it is freed once the
    // string has its copy.
    gnutls_free(pem.data);
    return TestCa{std::move(authority), std::move(text)};
}

// The authority in `ca` must not be null: a null issuer would yield a self-signed certificate
// instead of an error.
Result<std::shared_ptr<const quic::CertifiedKey>> issue_certificate(const TestCa& ca,
                                                                    std::string_view name) {
    return make_certificate(name, false, ca.authority.get());
}

Result<std::shared_ptr<const quic::CertifiedKey>> issue_ip_certificate(const TestCa& ca,
                                                                       std::string_view address) {
    return make_certificate(address, false, ca.authority.get(), Shape{.ip_address = true});
}

// Only the dates differ from an ordinary certificate; name, key usage and signature are made the
// same way, so a client that refuses it does so for its validity.
Result<std::shared_ptr<const quic::CertifiedKey>> issue_expired_certificate(const TestCa& ca,
                                                                            std::string_view name) {
    return make_certificate(name, false, ca.authority.get(), Shape{.expired = true});
}

}  // namespace quorvane::net::test
