#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/viewer/session_end.h"
#include "net/session_errors.h"

namespace quorvane::viewer {
namespace {

// How each way a connection to the host ends reads to the viewer's user: the host's normal
// end is news in Russian without a code, a failure keeps its text and stays a warning, and
// a close with the host's own reason ends the session with that reason.
TEST(ViewerSessionEnd, EachCloseReadsAsTheUserShouldSeeIt) {
    struct Case {
        const char* name;
        Status outcome;
        std::optional<std::string> peer_reason;
        bool peer_ended;
        std::string text;  // the outcome's text
        bool terminal;
        LogLevel level;  // of the reconnect line, when one follows (a line is given)
        std::string line;
    };
    const Error peer_ended("другая сторона завершила соединение (bye)", ErrorKind::Closed);
    const Case cases[] = {
        {"the host stops or its user ends the session", fail(peer_ended.context("чтение видео")),
         std::nullopt, true, "компьютер завершил сеанс", false, LogLevel::Info,
         "компьютер завершил сеанс; переподключение 1"},
        {"a stream breaks a moment before the host's normal close",
         fail("другая сторона сбросила поток (ошибка 0)", ErrorKind::Closed), std::nullopt, true,
         "компьютер завершил сеанс", false, LogLevel::Info,
         "компьютер завершил сеанс; переподключение 1"},
        {"a stream ends early a moment before the host's normal close",
         fail("early eof", ErrorKind::EarlyEof), std::nullopt, true, "компьютер завершил сеанс",
         false, LogLevel::Info, "компьютер завершил сеанс; переподключение 1"},
        {"a refused password, then the host's normal close", fail(net::password_rejected()),
         std::nullopt, true, "Неверный пароль", false, LogLevel::Warn, ""},
        {"a definite refusal, then the host's normal close",
         fail(net::terminal("удалённая сторона не подтвердила пароль — возможна подмена")),
         std::nullopt, true, "удалённая сторона не подтвердила пароль — возможна подмена", true,
         LogLevel::Warn, ""},
        {"the host closes with an error code and its reason",
         fail("другая сторона закрыла соединение с ошибкой 2: Вас отключили", ErrorKind::Closed),
         "Вас отключили", false, "Вас отключили", true, LogLevel::Warn, ""},
        {"the host's stack aborts",
         fail("другая сторона прервала соединение: в подключении отказано (код 0x2)",
              ErrorKind::Closed),
         std::nullopt, false,
         "другая сторона прервала соединение: в подключении отказано (код 0x2)", false,
         LogLevel::Warn,
         "сеанс прерван: другая сторона прервала соединение: в подключении отказано (код 0x2); "
         "переподключение 1"},
        {"the host falls silent", fail("хост не отвечает — восстанавливаю соединение"),
         std::nullopt, false, "хост не отвечает — восстанавливаю соединение", false, LogLevel::Warn,
         "сеанс прерван: хост не отвечает — восстанавливаю соединение; переподключение 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status outcome = host_close_outcome(c.outcome, c.peer_reason, c.peer_ended);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().full(), c.text);
        EXPECT_EQ(outcome.error().is(net::kTerminal), c.terminal);
        EXPECT_EQ(outcome.error().is(net::kPasswordRejected),
                  c.outcome.error().is(net::kPasswordRejected));
        if (!c.line.empty()) {
            const LossLine line = loss_line(outcome.error(), 1);
            EXPECT_EQ(line.level, c.level);
            EXPECT_EQ(line.text, c.line);
        }
    }
    // A connection that ended without error stays so, whoever closed it.
    EXPECT_TRUE(host_close_outcome(Status{}, std::nullopt, true));
}

}  // namespace
}  // namespace quorvane::viewer
