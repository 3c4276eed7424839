/*
 * Puts two separate sets of QUIC error numbers into Russian words: the negative values that ngtcp2
 * calls return, and the codes carried by a peer's close. Return values travel as a std::error_code
 * whose category finds the words in the first table. Close codes are turned into text at once,
 * from the second table or, for a failed handshake, from the TLS alert category. A close code
 * without words borrows a category's general phrase, so the text still says something besides the
 * number.
 */
#include "net/quic/library_errors.h"

#include <ngtcp2/ngtcp2.h>

#include <string_view>

#include <fmt/format.h>

#include "net/tls_errors.h"

namespace quorvane::net::quic {
namespace {

// Every value the library returns: most end a connection (the peer broke the protocol, the
// handshake failed, a limit ran out), a few only steer a call and are worded all the same.
constexpr ErrorWords kLibraryErrorWords[] = {
    {NGTCP2_ERR_INVALID_ARGUMENT, "недопустимый аргумент QUIC"},
    {NGTCP2_ERR_NOBUF, "буфер слишком мал"},
    {NGTCP2_ERR_PROTO, "другая сторона нарушила протокол QUIC"},
    {NGTCP2_ERR_INVALID_STATE, "соединение QUIC в неподходящем состоянии"},
    {NGTCP2_ERR_ACK_FRAME, "другая сторона подтвердила неотправленный пакет"},
    {NGTCP2_ERR_STREAM_ID_BLOCKED, "другая сторона не разрешает новых потоков"},
    {NGTCP2_ERR_STREAM_IN_USE, "поток уже открыт"},
    {NGTCP2_ERR_STREAM_DATA_BLOCKED, "поток ждёт разрешения другой стороны на передачу"},
    {NGTCP2_ERR_FLOW_CONTROL, "другая сторона превысила разрешённый объём данных"},
    {NGTCP2_ERR_CONNECTION_ID_LIMIT, "другая сторона прислала слишком много номеров соединения"},
    {NGTCP2_ERR_STREAM_LIMIT, "другая сторона открыла больше потоков, чем разрешено"},
    {NGTCP2_ERR_FINAL_SIZE, "другая сторона изменила длину завершённого потока"},
    {NGTCP2_ERR_CRYPTO, "установление TLS не удалось"},
    {NGTCP2_ERR_PKT_NUM_EXHAUSTED, "номера пакетов исчерпаны"},
    {NGTCP2_ERR_REQUIRED_TRANSPORT_PARAM, "другая сторона не прислала обязательный параметр QUIC"},
    {NGTCP2_ERR_MALFORMED_TRANSPORT_PARAM, "другая сторона прислала испорченные параметры QUIC"},
    {NGTCP2_ERR_FRAME_ENCODING, "другая сторона прислала испорченный кадр QUIC"},
    {NGTCP2_ERR_DECRYPT, "пакет не расшифровывается"},
    {NGTCP2_ERR_STREAM_SHUT_WR, "передача в поток уже завершена"},
    {NGTCP2_ERR_STREAM_NOT_FOUND, "поток не найден"},
    {NGTCP2_ERR_STREAM_STATE, "другая сторона прислала данные потока, который не может их принять"},
    {NGTCP2_ERR_RECV_VERSION_NEGOTIATION, "другая сторона не поддерживает нашу версию QUIC"},
    {NGTCP2_ERR_CLOSING, "соединение закрывается"},
    {NGTCP2_ERR_DRAINING, "другая сторона закрыла соединение"},
    {NGTCP2_ERR_TRANSPORT_PARAM, "другая сторона прислала недопустимые параметры QUIC"},
    {NGTCP2_ERR_DISCARD_PKT, "пакет отброшен"},
    {NGTCP2_ERR_CONN_ID_BLOCKED, "нет свободного номера соединения"},
    {NGTCP2_ERR_INTERNAL, "внутренняя ошибка QUIC"},
    {NGTCP2_ERR_CRYPTO_BUFFER_EXCEEDED,
     "другая сторона прислала слишком много данных установления TLS"},
    {NGTCP2_ERR_WRITE_MORE, "в пакете осталось место"},
    {NGTCP2_ERR_RETRY, "нужна проверка адреса другой стороны"},
    {NGTCP2_ERR_DROP_CONN, "соединение отброшено"},
    {NGTCP2_ERR_AEAD_LIMIT_REACHED, "ключ шифрования исчерпан"},
    {NGTCP2_ERR_NO_VIABLE_PATH, "нет пригодного пути до другой стороны"},
    {NGTCP2_ERR_VERSION_NEGOTIATION, "нужно согласовать версию QUIC"},
    {NGTCP2_ERR_HANDSHAKE_TIMEOUT, "время установления соединения истекло"},
    {NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE, "не удалось согласовать версию QUIC"},
    {NGTCP2_ERR_IDLE_CLOSE, "соединение закрыто после простоя"},
    {NGTCP2_ERR_FATAL, "неустранимая ошибка QUIC"},
    {NGTCP2_ERR_NOMEM, "не хватает памяти"},
    {NGTCP2_ERR_CALLBACK_FAILURE, "ошибка обработки данных соединения"},
};

// The transport error codes a close carries (below the TLS alerts' range).
struct TransportErrorWords {
    // Unsigned and 64 bits wide because a close carries its code as a QUIC variable-length integer
    // of up to 62 bits, which the int lookup used for return values could not hold.
    uint64_t code;
    std::string_view words;
};
// The first match wins, so a code belongs here once. Codes from 0x100 to 0x1ff would never be
// found here: transport_error_text takes them for TLS alerts first.
constexpr TransportErrorWords kTransportErrorWords[] = {
    {NGTCP2_NO_ERROR, "без ошибки"},
    {NGTCP2_INTERNAL_ERROR, "внутренняя ошибка"},
    {NGTCP2_CONNECTION_REFUSED, "в подключении отказано"},
    {NGTCP2_FLOW_CONTROL_ERROR, "превышен разрешённый объём данных"},
    {NGTCP2_STREAM_LIMIT_ERROR, "превышено разрешённое число потоков"},
    {NGTCP2_STREAM_STATE_ERROR, "данные для потока, который не может их принять"},
    {NGTCP2_FINAL_SIZE_ERROR, "изменилась длина завершённого потока"},
    {NGTCP2_FRAME_ENCODING_ERROR, "испорченный кадр QUIC"},
    {NGTCP2_TRANSPORT_PARAMETER_ERROR, "недопустимые параметры QUIC"},
    {NGTCP2_CONNECTION_ID_LIMIT_ERROR, "слишком много номеров соединения"},
    {NGTCP2_PROTOCOL_VIOLATION, "нарушение протокола QUIC"},
    {NGTCP2_INVALID_TOKEN, "недействительный токен адреса"},
    {NGTCP2_APPLICATION_ERROR, "ошибка приложения"},
    {NGTCP2_CRYPTO_BUFFER_EXCEEDED, "слишком много данных установления TLS"},
    {NGTCP2_KEY_UPDATE_ERROR, "ошибка смены ключей"},
    {NGTCP2_AEAD_LIMIT_REACHED, "ключ шифрования исчерпан"},
    {NGTCP2_NO_VIABLE_PATH, "нет пригодного пути"},
    // Version negotiation's own code (0x11), which this library does not name.
    {0x11, "не удалось согласовать версию QUIC"},
};

class LibraryErrorCategory final : public WordedErrorCategory {
  public:
    const char* name() const noexcept override { return "ngtcp2"; }
    std::string_view words(int code) const override { return words_of(kLibraryErrorWords, code); }
    std::string_view unnamed() const override { return "ошибка QUIC"; }
};

// Returns an empty view for a code the table lacks. transport_error_text picks its fallback by
// that emptiness, so no entry may have empty words. The views point at string literals and stay
// valid after the call.
std::string_view transport_words(uint64_t code) {
    for (const auto& [known, words] : kTransportErrorWords) {
        if (known == code) {
            return words;
        }
    }
    return {};
}

}  // namespace

const WordedErrorCategory& library_error_category() {
    // Built once, on the first call, even when several threads arrive together. There must be a
    // single object: std::error_code refers to its category and compares categories by address, so
    // codes from two instances would never be equal.
    static const LibraryErrorCategory category;
    return category;
}

std::string transport_error_text(uint64_t code) {
    // Both ends belong to the range: 0x100 is alert 0 and 0x1ff is alert 255, all that a one-byte
    // TLS alert can be. The bound also keeps the subtraction below within an int. Code 0x128 is
    // looked up as alert 40, while 0x200 goes to the transport table.
    const bool alert = code >= NGTCP2_CRYPTO_ERROR && code <= NGTCP2_CRYPTO_ERROR + 0xff;
    std::string_view words =
        alert ? tls_alert_category().words(static_cast<int>(code - NGTCP2_CRYPTO_ERROR))
              : transport_words(code);
    // The fallback follows the same split as the lookup: 0x200 has no entry and gets the QUIC
    // phrase, an alert without words the TLS one.
    if (words.empty()) {
        words = alert ? tls_alert_category().unnamed() : library_error_category().unnamed();
    }
    // Shows the whole code from the close, not the alert number: alert 40 reads 0x128.
    return fmt::format("{} (код {:#x})", words, code);
}

}  // namespace quorvane::net::quic
