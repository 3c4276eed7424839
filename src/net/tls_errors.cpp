/*
 * Puts GnuTLS failures into Russian words for the user. Two tables pair codes with words, one for
 * the library's return values and one for TLS alerts, and each is served by its own error
 * category, because an alert number and a return value are separate code spaces. The accessors
 * hand out one shared object per category, which the inline helpers in the header attach to a
 * code. Certificate refusals take another path: their status is a set of flags rather than a
 * single code, so certificate_status_text picks one cause by priority.
 */
#include "net/tls_errors.h"

#include <gnutls/gnutls.h>

#include <string_view>

#include "common/log.h"
#include "net/tls_library.h"

namespace quorvane::net {
namespace {

// The errors a TLS exchange with a host meets (a connection cut, reset or silent, a refusal,
// a certificate that does not do) and those of setting it up.
constexpr ErrorWords kErrorWords[] = {
    {GNUTLS_E_PULL_ERROR, "ошибка чтения из соединения"},
    {GNUTLS_E_PUSH_ERROR, "ошибка записи в соединение"},
    {GNUTLS_E_PREMATURE_TERMINATION, "другая сторона закрыла соединение, не завершив TLS"},
    {GNUTLS_E_UNEXPECTED_PACKET_LENGTH, "соединение оборвалось посреди записи TLS"},
    {GNUTLS_E_SESSION_EOF, "другая сторона закрыла соединение TLS"},
    {GNUTLS_E_TIMEDOUT, "время ожидания истекло"},
    {GNUTLS_E_AGAIN, "ресурс временно недоступен"},
    {GNUTLS_E_INTERRUPTED, "вызов прерван сигналом"},
    {GNUTLS_E_FATAL_ALERT_RECEIVED, "другая сторона прервала TLS с ошибкой"},
    {GNUTLS_E_WARNING_ALERT_RECEIVED, "другая сторона прислала предупреждение TLS"},
    {GNUTLS_E_UNEXPECTED_PACKET, "неожиданное сообщение TLS"},
    {GNUTLS_E_UNEXPECTED_HANDSHAKE_PACKET, "неожиданное сообщение установления TLS"},
    {GNUTLS_E_UNSUPPORTED_VERSION_PACKET, "версия TLS не поддерживается"},
    {GNUTLS_E_NO_CIPHER_SUITES, "нет общих шифров"},
    {GNUTLS_E_INSUFFICIENT_CREDENTIALS, "нет подходящих ключей и сертификатов"},
    {GNUTLS_E_NO_PRIORITIES_WERE_SET, "не заданы шифры и версии TLS"},
    {GNUTLS_E_NO_APPLICATION_PROTOCOL, "нет общего протокола приложения"},
    {GNUTLS_E_DECRYPTION_FAILED, "данные TLS не расшифровываются"},
    {GNUTLS_E_ERROR_IN_FINISHED_PACKET, "установление TLS не сошлось"},
    {GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER, "другая сторона прислала недопустимый параметр TLS"},
    {GNUTLS_E_ILLEGAL_PARAMETER, "недопустимый параметр TLS"},
    {GNUTLS_E_RECEIVED_ILLEGAL_EXTENSION, "другая сторона прислала недопустимое расширение TLS"},
    {GNUTLS_E_RECORD_OVERFLOW, "запись TLS слишком длинная"},
    {GNUTLS_E_HANDSHAKE_TOO_LARGE, "сообщение установления TLS слишком длинное"},
    {GNUTLS_E_PK_SIG_VERIFY_FAILED, "подпись не сходится"},
    {GNUTLS_E_CERTIFICATE_ERROR, "ошибка сертификата"},
    {GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR, "сертификат не прошёл проверку"},
    {GNUTLS_E_CERTIFICATE_REQUIRED, "нужен сертификат"},
    {GNUTLS_E_NO_CERTIFICATE_FOUND, "сертификат не найден"},
    {GNUTLS_E_CERTIFICATE_KEY_MISMATCH, "ключ не подходит к сертификату"},
    {GNUTLS_E_EXPIRED, "срок действия истёк"},
    {GNUTLS_E_ASN1_DER_ERROR, "данные сертификата испорчены"},
    {GNUTLS_E_ASN1_TAG_ERROR, "данные сертификата испорчены"},
    {GNUTLS_E_ASN1_DER_OVERFLOW, "данные сертификата обрываются"},
    {GNUTLS_E_BASE64_DECODING_ERROR, "текст сертификата не в base64"},
    {GNUTLS_E_BASE64_UNEXPECTED_HEADER_ERROR, "неожиданный заголовок PEM"},
    {GNUTLS_E_X509_UNSUPPORTED_CRITICAL_EXTENSION,
     "неизвестное обязательное расширение сертификата"},
    {GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM, "алгоритм подписи не поддерживается"},
    {GNUTLS_E_MEMORY_ERROR, "не хватает памяти"},
    {GNUTLS_E_INVALID_REQUEST, "недопустимый запрос к TLS"},
    {GNUTLS_E_INVALID_SESSION, "сеанс TLS недействителен"},
    {GNUTLS_E_SHORT_MEMORY_BUFFER, "буфер слишком мал"},
    {GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE, "запрошенных данных нет"},
    {GNUTLS_E_RANDOM_FAILED, "не получить случайные числа"},
    {GNUTLS_E_INTERNAL_ERROR, "внутренняя ошибка TLS"},
};

// The alerts a handshake between our endpoints, or with a stranger's stack, can end with.
constexpr ErrorWords kTlsAlertWords[] = {
    {GNUTLS_A_UNEXPECTED_MESSAGE, "неожиданное сообщение TLS"},
    {GNUTLS_A_BAD_RECORD_MAC, "данные TLS не расшифровываются"},
    {GNUTLS_A_RECORD_OVERFLOW, "запись TLS слишком длинная"},
    {GNUTLS_A_HANDSHAKE_FAILURE, "нет общих параметров TLS"},
    {GNUTLS_A_BAD_CERTIFICATE, "сертификат испорчен"},
    {GNUTLS_A_UNSUPPORTED_CERTIFICATE, "сертификат не поддерживается"},
    {GNUTLS_A_CERTIFICATE_REVOKED, "сертификат отозван"},
    {GNUTLS_A_CERTIFICATE_EXPIRED, "срок действия сертификата истёк"},
    {GNUTLS_A_CERTIFICATE_UNKNOWN, "сертификат не принят"},
    {GNUTLS_A_ILLEGAL_PARAMETER, "недопустимый параметр TLS"},
    {GNUTLS_A_UNKNOWN_CA, "сертификат выдан неизвестным центром сертификации"},
    {GNUTLS_A_ACCESS_DENIED, "доступ запрещён"},
    {GNUTLS_A_DECODE_ERROR, "сообщение TLS не разбирается"},
    {GNUTLS_A_DECRYPT_ERROR, "подпись не сходится"},
    {GNUTLS_A_PROTOCOL_VERSION, "версия TLS не поддерживается"},
    {GNUTLS_A_INSUFFICIENT_SECURITY, "шифры другой стороны слишком слабые"},
    {GNUTLS_A_INTERNAL_ERROR, "внутренняя ошибка TLS"},
    {GNUTLS_A_INAPPROPRIATE_FALLBACK, "недопустимый откат версии TLS"},
    {GNUTLS_A_USER_CANCELED, "установление TLS отменено"},
    {GNUTLS_A_MISSING_EXTENSION, "нет обязательного расширения TLS"},
    {GNUTLS_A_UNSUPPORTED_EXTENSION, "неподдерживаемое расширение TLS"},
    {GNUTLS_A_UNRECOGNIZED_NAME, "неизвестное имя сервера"},
    {GNUTLS_A_CERTIFICATE_REQUIRED, "нужен сертификат"},
    {GNUTLS_A_NO_APPLICATION_PROTOCOL, "нет общего протокола приложения"},
};

// Holds no state, so one shared const object can serve every error code. To word another GnuTLS
// error, add a row to kErrorWords; the class itself need not change.
class TlsErrorCategory final : public WordedErrorCategory {
  public:
    // Identifies the category rather than addressing the user: streaming a std::error_code prints
    // this name, a colon and the number.
    const char* name() const noexcept override { return "gnutls"; }
    std::string_view words(int code) const override { return words_of(kErrorWords, code); }
    std::string_view unnamed() const override { return "ошибка TLS"; }
};

// The counterpart for alerts, which tls_alert_code passes in as values from 0 to 255, while the
// GnuTLS errors of the other category are negative.
class TlsAlertCategory final : public WordedErrorCategory {
  public:
    const char* name() const noexcept override { return "tls alert"; }
    // Alert 48, GNUTLS_A_UNKNOWN_CA, gives "сертификат выдан неизвестным центром сертификации".
    std::string_view words(int code) const override { return words_of(kTlsAlertWords, code); }
    // The same general words as for library errors, so here only the number and the category name
    // tell the two kinds apart.
    std::string_view unnamed() const override { return "ошибка TLS"; }
};

constexpr std::string_view kLogTarget = "quorvane_net";

}  // namespace

// Must return the same object on every call: std::error_code compares categories by address, so
// two instances would make equal codes unequal.
const WordedErrorCategory& tls_error_category() {
    // Built on the first call, and only once even if several threads arrive together. This also
    // makes it usable from the initialisers of other static objects, whatever their order.
    static const TlsErrorCategory category;
    return category;
}

const WordedErrorCategory& tls_alert_category() {
    static const TlsAlertCategory category;
    return category;
}

// Several flags can be set at once, and the first match below decides the text, so the order of
// the tests is the order of priority. For example, an expired certificate from an unknown CA is
// reported as expired. The texts are fragments whose "он" and "его" stand for the certificate, so
// the caller has to supply the beginning of the sentence.
std::string certificate_status_text(unsigned status) {
    if ((status & GNUTLS_CERT_EXPIRED) != 0) {
        return "срок его действия истёк";
    }
    if ((status & GNUTLS_CERT_NOT_ACTIVATED) != 0) {
        return "срок его действия ещё не начался";
    }
    // A CA of the same name as a trusted one (one made again by the same script) gives a
    // signature that does not match: to the user it is a CA not trusted here all the same.
    if ((status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA |
                   GNUTLS_CERT_SIGNATURE_FAILURE)) != 0) {
        return "его выдал центр сертификации, которому здесь не доверяют";
    }
    // Comes after the trust test: a certificate with a wrong name from an unknown CA is reported
    // for its CA, and the name is blamed only when none of the flags above is set.
    if ((status & GNUTLS_CERT_UNEXPECTED_OWNER) != 0) {
        return "он выдан для другого имени";
    }
    if ((status & GNUTLS_CERT_PURPOSE_MISMATCH) != 0) {
        return "он выдан не для сервера";
    }
    // Reached when no flag tested above is set, for instance with GNUTLS_CERT_REVOKED alone.
    // GnuTLS allocates the description and stores its pointer and length here.
    gnutls_datum_t text{};
    // A failure to describe the status only loses the log line; the user gets the same text either
    // way.
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
        log_debug(kLogTarget, "сертификат не принят: {}",
                  std::string_view(reinterpret_cast<const char*>(text.data), text.size));
        // The memory came from the library, so it goes back through tls_free rather than plain
        // free or delete, and only after the log call, whose view points into it.
        tls_free(text.data);
    }
    // A status of zero would also end here, so the function is to be asked only once a check has
    // refused the certificate.
    return "он не прошёл проверку";
}

}  // namespace quorvane::net
