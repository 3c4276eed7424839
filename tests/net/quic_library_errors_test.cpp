#include "net/quic/library_errors.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <string>

#include "common/system_error.h"
#include "net/tls_errors.h"

namespace quorvane::net::quic {
namespace {

// Every value the QUIC library returns has Russian words of its own and keeps its code: a
// failure a user reads about never shows the library's English name for it.
TEST(QuicLibraryErrorText, EveryLibraryErrorIsWordedInRussianWithItsCode) {
    const int every_value[] = {
        NGTCP2_ERR_INVALID_ARGUMENT,
        NGTCP2_ERR_NOBUF,
        NGTCP2_ERR_PROTO,
        NGTCP2_ERR_INVALID_STATE,
        NGTCP2_ERR_ACK_FRAME,
        NGTCP2_ERR_STREAM_ID_BLOCKED,
        NGTCP2_ERR_STREAM_IN_USE,
        NGTCP2_ERR_STREAM_DATA_BLOCKED,
        NGTCP2_ERR_FLOW_CONTROL,
        NGTCP2_ERR_CONNECTION_ID_LIMIT,
        NGTCP2_ERR_STREAM_LIMIT,
        NGTCP2_ERR_FINAL_SIZE,
        NGTCP2_ERR_CRYPTO,
        NGTCP2_ERR_PKT_NUM_EXHAUSTED,
        NGTCP2_ERR_REQUIRED_TRANSPORT_PARAM,
        NGTCP2_ERR_MALFORMED_TRANSPORT_PARAM,
        NGTCP2_ERR_FRAME_ENCODING,
        NGTCP2_ERR_DECRYPT,
        NGTCP2_ERR_STREAM_SHUT_WR,
        NGTCP2_ERR_STREAM_NOT_FOUND,
        NGTCP2_ERR_STREAM_STATE,
        NGTCP2_ERR_RECV_VERSION_NEGOTIATION,
        NGTCP2_ERR_CLOSING,
        NGTCP2_ERR_DRAINING,
        NGTCP2_ERR_TRANSPORT_PARAM,
        NGTCP2_ERR_DISCARD_PKT,
        NGTCP2_ERR_CONN_ID_BLOCKED,
        NGTCP2_ERR_INTERNAL,
        NGTCP2_ERR_CRYPTO_BUFFER_EXCEEDED,
        NGTCP2_ERR_WRITE_MORE,
        NGTCP2_ERR_RETRY,
        NGTCP2_ERR_DROP_CONN,
        NGTCP2_ERR_AEAD_LIMIT_REACHED,
        NGTCP2_ERR_NO_VIABLE_PATH,
        NGTCP2_ERR_VERSION_NEGOTIATION,
        NGTCP2_ERR_HANDSHAKE_TIMEOUT,
        NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE,
        NGTCP2_ERR_IDLE_CLOSE,
        NGTCP2_ERR_FATAL,
        NGTCP2_ERR_NOMEM,
        NGTCP2_ERR_CALLBACK_FAILURE,
    };
    for (const int value : every_value) {
        const std::string words(library_error_category().words(value));
        EXPECT_FALSE(words.empty()) << value;
        EXPECT_EQ(os_error_text(library_error_code(value)),
                  words + " (код " + std::to_string(value) + ")");
    }

    struct Case {
        int value;
        const char* text;
    };
    const Case cases[] = {
        {NGTCP2_ERR_HANDSHAKE_TIMEOUT, "время установления соединения истекло (код -246)"},
        {NGTCP2_ERR_IDLE_CLOSE, "соединение закрыто после простоя (код -248)"},
        {NGTCP2_ERR_PROTO, "другая сторона нарушила протокол QUIC (код -205)"},
        {NGTCP2_ERR_CRYPTO, "установление TLS не удалось (код -215)"},
        {NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE, "не удалось согласовать версию QUIC (код -247)"},
        {NGTCP2_ERR_CLOSING, "соединение закрывается (код -230)"},
        {NGTCP2_ERR_CALLBACK_FAILURE, "ошибка обработки данных соединения (код -502)"},
        {NGTCP2_ERR_NOMEM, "не хватает памяти (код -501)"},
        // A value a later library may add reads as the library's error with its code.
        {-4242, "ошибка QUIC (код -4242)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os_error_text(library_error_code(c.value)), c.text);
        EXPECT_EQ(library_error_code(c.value).message(), c.text);
    }
}

// The transport codes of a close, the peer's or ours: hexadecimal as QUIC numbers them, the
// TLS alerts of a failed handshake in the alert's words.
TEST(QuicLibraryErrorText, TransportCodesAndTlsAlertsReadInRussian) {
    struct Case {
        uint64_t code;
        const char* text;
    };
    const Case cases[] = {
        {NGTCP2_CONNECTION_REFUSED, "в подключении отказано (код 0x2)"},
        {NGTCP2_PROTOCOL_VIOLATION, "нарушение протокола QUIC (код 0xa)"},
        {NGTCP2_FLOW_CONTROL_ERROR, "превышен разрешённый объём данных (код 0x3)"},
        {0x11, "не удалось согласовать версию QUIC (код 0x11)"},
        {NGTCP2_CRYPTO_ERROR + GNUTLS_A_NO_APPLICATION_PROTOCOL,
         "нет общего протокола приложения (код 0x178)"},
        {NGTCP2_CRYPTO_ERROR + GNUTLS_A_DECRYPT_ERROR, "подпись не сходится (код 0x133)"},
        // Codes without words: a TLS alert's range names TLS, any other QUIC.
        {NGTCP2_CRYPTO_ERROR + 0xfe, "ошибка TLS (код 0x1fe)"},
        {0x12, "ошибка QUIC (код 0x12)"},
        {0x200, "ошибка QUIC (код 0x200)"},
        {UINT64_C(0x3fffffffffffffff), "ошибка QUIC (код 0x3fffffffffffffff)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transport_error_text(c.code), c.text);
    }
    EXPECT_EQ(os_error_text(tls_alert_code(GNUTLS_A_MISSING_EXTENSION)),
              "нет обязательного расширения TLS (код 109)");
    EXPECT_EQ(os_error_text(tls_alert_code(0)), "ошибка TLS (код 0)");
}

}  // namespace
}  // namespace quorvane::net::quic
