/*
 * Pins the exact Russian wording a user reads for TLS failures. One test turns GnuTLS result codes
 * into error codes and reads the text back by two routes, which must agree; the other passes
 * certificate verification flags straight to the text function. Neither opens a connection, so a
 * change of wording shows up here as a plain string mismatch.
 */
#include "net/tls_errors.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "common/system_error.h"

namespace quorvane::net {
namespace {

// What a user reads when a TLS exchange breaks: a connection cut, reset or silent, a refusal.
TEST(TlsErrorText, TheTlsLibrarysErrorsAreWordedInRussianWithTheirCode) {
    struct Case {
        int code;
        const char* text;
    };
    // The last row is a number without wording of its own: it falls back to the general phrase,
    // still carrying its code so the failure can be looked up.
    const Case cases[] = {
        {GNUTLS_E_PULL_ERROR, "ошибка чтения из соединения (код -54)"},
        {GNUTLS_E_PUSH_ERROR, "ошибка записи в соединение (код -53)"},
        {GNUTLS_E_PREMATURE_TERMINATION,
         "другая сторона закрыла соединение, не завершив TLS (код -110)"},
        {GNUTLS_E_UNEXPECTED_PACKET_LENGTH, "соединение оборвалось посреди записи TLS (код -9)"},
        {GNUTLS_E_SESSION_EOF, "другая сторона закрыла соединение TLS (код -328)"},
        {GNUTLS_E_TIMEDOUT, "время ожидания истекло (код -319)"},
        {GNUTLS_E_FATAL_ALERT_RECEIVED, "другая сторона прервала TLS с ошибкой (код -12)"},
        {GNUTLS_E_CERTIFICATE_ERROR, "ошибка сертификата (код -43)"},
        {GNUTLS_E_NO_APPLICATION_PROTOCOL, "нет общего протокола приложения (код -344)"},
        {-4242, "ошибка TLS (код -4242)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os_error_text(tls_error_code(c.code)), c.text) << c.code;
        // Code that prints the code's own message reads the same words.
        EXPECT_EQ(tls_error_code(c.code).message(), c.text) << c.code;
    }
}

// Each status pairs the general invalid bit with one specific cause, and the cause has to win.
// Revocation gets no phrase of its own and reads as a failed check.
TEST(TlsErrorText, CertificateRefusalsNameTheCauseAUserCanActOn) {
    EXPECT_EQ(certificate_status_text(GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND),
              "его выдал центр сертификации, которому здесь не доверяют");
    EXPECT_EQ(certificate_status_text(GNUTLS_CERT_INVALID | GNUTLS_CERT_EXPIRED),
              "срок его действия истёк");
    EXPECT_EQ(certificate_status_text(GNUTLS_CERT_INVALID | GNUTLS_CERT_PURPOSE_MISMATCH),
              "он выдан не для сервера");
    EXPECT_EQ(certificate_status_text(GNUTLS_CERT_INVALID | GNUTLS_CERT_REVOKED),
              "он не прошёл проверку");
}

}  // namespace
}  // namespace quorvane::net
