#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/quic/errors.h"

namespace quorvane::net::quic {
namespace {

ngtcp2_connection_close_error close_of(ngtcp2_connection_close_error_code_type type, uint64_t code,
                                       const char* reason) {
    ngtcp2_connection_close_error close{};
    close.type = type;
    close.error_code = code;
    close.reason = reinterpret_cast<uint8_t*>(const_cast<char*>(reason));
    close.reasonlen = std::strlen(reason);
    return close;
}

// What the other side's close reads as, and how a caller tells its kind: the code appears
// only where the close is a failure; the peer's reason is kept, made safe.
TEST(QuicCloseTexts, EachCloseReadsInRussianWithItsKind) {
    constexpr auto app = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    constexpr auto transport = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT;
    struct Case {
        ngtcp2_connection_close_error close;
        std::string text;
        CloseKind kind;
    };
    const Case cases[] = {
        {close_of(app, 0, ""), "другая сторона завершила соединение", CloseKind::PeerEnded},
        {close_of(app, 0, "bye"), "другая сторона завершила соединение (bye)",
         CloseKind::PeerEnded},
        {close_of(app, 2, "Нет экрана"),
         "другая сторона закрыла соединение с ошибкой 2: Нет экрана",
         CloseKind::PeerClosedWithError},
        {close_of(app, 7, ""), "другая сторона закрыла соединение с ошибкой 7",
         CloseKind::PeerClosedWithError},
        {close_of(app, 3, "a\x1b[2Jb\nc"), "другая сторона закрыла соединение с ошибкой 3: a[2Jbc",
         CloseKind::PeerClosedWithError},
        {close_of(transport, NGTCP2_APPLICATION_ERROR, ""), "другая сторона прервала подключение",
         CloseKind::PeerAborted},
        {close_of(transport, 0x2, ""),
         "другая сторона прервала соединение: в подключении отказано (код 0x2)",
         CloseKind::PeerAborted},
        {close_of(transport, 0x178, "no alpn"),
         "другая сторона прервала соединение: нет общего протокола приложения (код 0x178): no alpn",
         CloseKind::PeerAborted},
        // The peer's reason is data, never a format: braces and percent signs stay as sent.
        {close_of(transport, 0xa, "{} {:>99999} %s%n\x07"),
         "другая сторона прервала соединение: нарушение протокола QUIC (код 0xa): {} {:>99999} "
         "%s%n",
         CloseKind::PeerAborted},
        {close_of(transport, 0x4242, ""),
         "другая сторона прервала соединение: ошибка QUIC (код 0x4242)", CloseKind::PeerAborted},
    };
    for (const Case& c : cases) {
        const Error error = peer_close_error(c.close);
        EXPECT_EQ(error.full(), c.text);
        EXPECT_TRUE(error.is(ErrorKind::Closed)) << c.text;
        EXPECT_EQ(close_kind(error), c.kind) << c.text;
        EXPECT_EQ(close_kind(Error(error).context("чтение сообщения")), c.kind) << c.text;
    }
    EXPECT_EQ(close_kind(locally_closed_error()), CloseKind::ClosedHere);
    EXPECT_EQ(close_kind(peer_reset_error()), CloseKind::PeerAborted);
    // A stream's end, and a text that only reads like a close, are no close of the connection.
    EXPECT_EQ(close_kind(stream_reset_error(0)), CloseKind::NotAClose);
    EXPECT_EQ(close_kind(Error(peer_close_error(close_of(app, 0, "")).full())),
              CloseKind::NotAClose);
}

}  // namespace
}  // namespace quorvane::net::quic
