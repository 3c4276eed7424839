/*
 * Logs two records and checks that the capture returns them formatted and in order, and that
 * taking them empties it.
 */
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace quorvane::test {
namespace {

TEST(LogCapture, RecordsWhatTheProgramLogs) {
    LogCapture* capture = log_capture();
    ASSERT_NE(capture, nullptr);
    // Drops what the process logged earlier, or the count of two below would be off.
    capture->take();
    log_warn("quorvane::config", "постоянный пароль: {}", "ошибка");
    log_trace("quorvane_net::tunnel", "кадр {}", 3);
    const auto records = capture->take();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, LogLevel::Warn);
    EXPECT_EQ(records[0].target, "quorvane::config");
    EXPECT_EQ(records[0].message, "постоянный пароль: ошибка");
    EXPECT_EQ(records[1].level, LogLevel::Trace);
    EXPECT_TRUE(capture->take().empty());
}

}  // namespace
}  // namespace quorvane::test
