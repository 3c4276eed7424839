/*
 * Tests logging from the pure helpers up to the process-wide functions: line format, level parsing
 * and filtering first, then a real logger writing to temporary files. A manual clock makes the
 * time stamps exact, and a second file stands in for standard error, so both outputs can be
 * compared as text. The process-wide test relies on no logger having been installed before it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/logger.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so an empty result does not prove that
// the file exists.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Append mode puts each write at the current end of the file, which keeps earlier content in
// place.
UniqueFd open_append(const std::filesystem::path& path) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

TEST(LogLine, StampLabelAndSeparatorByLevel) {
    struct Case {
        LogLevel level;
        std::chrono::nanoseconds since_start;
        const char* line;
    };
    // Times are rounded to milliseconds, not cut: 999 999 ns shows as 0.001 and 12345.6789 s as
    // 12345.679. Trace shares the label of Debug, and Info has none.
    const Case cases[] = {
        {LogLevel::Info, 1500ms, "[   1.500] сообщение\n"},
        {LogLevel::Error, 12ms, "[   0.012] ОШИБКА: сообщение\n"},
        {LogLevel::Warn, 3s, "[   3.000] внимание: сообщение\n"},
        {LogLevel::Debug, 0ns, "[   0.000] отладка: сообщение\n"},
        {LogLevel::Trace, 999'999ns, "[   0.001] отладка: сообщение\n"},
        // Wider than 8 characters: never cut.
        {LogLevel::Info, 12345s + 678'900'000ns, "[12345.679] сообщение\n"},
        {LogLevel::Info, 99999s + 999'000'000ns, "[99999.999] сообщение\n"},
        // A clock that went backwards saturates at zero.
        {LogLevel::Info, -5s, "[   0.000] сообщение\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_line(c.level, c.since_start, "сообщение"), c.line)
            << static_cast<unsigned>(c.level) << " " << c.since_start.count();
    }
}

TEST(LogLevelFromEnv, OnlyExactWarnAndDebugChangeTheLevel) {
    struct Case {
        const char* value;
        LogLevel level;
    };
    // A null pointer stands for an unset variable. Case and trailing spaces count, so "WARN" and
    // "debug " fall back to Info like unknown words.
    const Case cases[] = {
        {nullptr, LogLevel::Info},  {"", LogLevel::Info},         {"warn", LogLevel::Warn},
        {"debug", LogLevel::Debug}, {"Debug", LogLevel::Info},    {"WARN", LogLevel::Info},
        {"trace", LogLevel::Info},  {"error", LogLevel::Info},    {"debug ", LogLevel::Info},
        {"info", LogLevel::Info},   {"\xff\xfe", LogLevel::Info},
    };
    for (const auto& c : cases) {
        // The null case needs its own text, since a null C string must not be streamed.
        EXPECT_EQ(log_level_from_env_value(c.value), c.level) << (c.value ? c.value : "(unset)");
    }
}

TEST(LogFilter, LevelWithinMaximumAndTargetPrefix) {
    struct Case {
        LogLevel level;
        LogLevel max;
        const char* target;
        bool admitted;
    };
    // Both conditions must hold: an Error from "asio::detail" is refused in spite of its level,
    // and an Info from "quorvane" is refused when the maximum is Warn.
    const Case cases[] = {
        {LogLevel::Info, LogLevel::Info, "quorvane", true},
        {LogLevel::Error, LogLevel::Warn, "quorvane::config", true},
        {LogLevel::Warn, LogLevel::Warn, "quorvane_net::tunnel", true},
        {LogLevel::Info, LogLevel::Warn, "quorvane", false},
        {LogLevel::Debug, LogLevel::Info, "quorvane", false},
        {LogLevel::Trace, LogLevel::Debug, "quorvane", false},
        {LogLevel::Trace, LogLevel::Trace, "quorvane", true},
        {LogLevel::Error, LogLevel::Debug, "asio::detail", false},
        {LogLevel::Error, LogLevel::Debug, "quorvan", false},
        {LogLevel::Error, LogLevel::Debug, "", false},
        {LogLevel::Error, LogLevel::Debug, "Quorvane", false},
        {LogLevel::Info, LogLevel::Info, "quorvanex", true},  // a prefix test only
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_target_admitted(c.level, c.max, c.target), c.admitted) << c.target;
    }
}

class LoggerTest : public ::testing::Test {
  protected:
    std::filesystem::path file_path() const { return dir_.path() / "quorvane.log"; }
    std::filesystem::path err_path() const { return dir_.path() / "stderr.txt"; }

    std::unique_ptr<Logger> make_logger(LogLevel level) {
        // Opened before its descriptor is taken below. The logger gets the bare descriptor while
        // `err_` keeps ownership, so the fixture must outlive the logger; a second call would
        // replace `err_` under the first logger.
        err_ = open_append(err_path());
        return std::make_unique<Logger>(open_append(file_path()), level, clock_, err_.get());
    }

    // Declared first, so the directory is destroyed after the members below it.
    test::TempDir dir_;
    test::ManualClock clock_;
    UniqueFd err_;
};

TEST_F(LoggerTest, WritesEachLineToStandardErrorAndFile) {
    auto logger = make_logger(LogLevel::Info);
    clock_.advance(1500ms);
    logger->log_write(LogLevel::Info, "quorvane", "запуск");
    clock_.advance(1500ms);
    logger->log_write(LogLevel::Warn, "quorvane::config", "нет файла");
    // Dropped by level, and the next line by its target, so neither may appear in the expected
    // text.
    logger->log_write(LogLevel::Debug, "quorvane", "не видно");
    logger->log_write(LogLevel::Error, "ngtcp2", "чужая библиотека");
    clock_.advance(9ms);
    logger->log_write(LogLevel::Error, "quorvane_net::tunnel", "обрыв");

    const std::string expected =
        "[   1.500] запуск\n"
        "[   3.000] внимание: нет файла\n"
        "[   3.009] ОШИБКА: обрыв\n";
    // Read while the logger is still alive: each line must have reached the file by the time
    // `log_write` returns.
    EXPECT_EQ(read_text(file_path()), expected);
    EXPECT_EQ(read_text(err_path()), expected);
}

TEST_F(LoggerTest, AppendsToAnExistingFileAndWorksWithoutOne) {
    { std::ofstream(file_path()) << "старая строка\n"; }
    // The old line is already on disk here, because the temporary stream above closed at the end
    // of its statement.
    auto logger = make_logger(LogLevel::Debug);
    logger->log_write(LogLevel::Debug, "quorvane", "отладочная");
    EXPECT_EQ(read_text(file_path()), "старая строка\n[   0.000] отладка: отладочная\n");

    Logger without_file(UniqueFd(), LogLevel::Info, clock_, err_.get());
    EXPECT_FALSE(without_file.has_file());
    without_file.log_write(LogLevel::Info, "quorvane", "только stderr");
    // Searches instead of comparing the whole text, since the first logger has already written its
    // debug line to the same file.
    EXPECT_NE(read_text(err_path()).find("[   0.000] только stderr\n"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
    auto logger = make_logger(LogLevel::Info);
    constexpr int kLines = 2000;
    // Each thread repeats one letter of its own, so a line mixed from both matches neither
    // pattern. The clock stands still, which keeps the stamp at 0.000.
    const std::string a(300, 'a');
    const std::string b(300, 'b');
    std::thread first([&] {
        for (int i = 0; i < kLines; ++i) {
            logger->log_write(LogLevel::Info, "quorvane", a);
        }
    });
    std::thread second([&] {
        for (int i = 0; i < kLines; ++i) {
            logger->log_write(LogLevel::Info, "quorvane", b);
        }
    });
    first.join();
    second.join();

    std::istringstream lines(read_text(file_path()));
    std::string line;
    int count_a = 0;
    int count_b = 0;
    while (std::getline(lines, line)) {
        if (line == "[   0.000] " + a) {
            ++count_a;
        } else if (line == "[   0.000] " + b) {
            ++count_b;
        } else {
            ADD_FAILURE() << "broken line: " << line.substr(0, 40);
        }
    }
    // Exact counts catch lost or doubled lines too, not just broken ones.
    EXPECT_EQ(count_a, kLines);
    EXPECT_EQ(count_b, kLines);
}

// Counts how often it is formatted, to show that filtered records are never formatted.
struct Counted {
    // A pointer, because the formatter receives the value as const and still has to raise the
    // test's counter.
    int* formatted;
};

}  // namespace
}  // namespace quorvane

// The specialization has to stand outside `quorvane`, so the namespaces are closed above and
// reopened below.
template <>
struct fmt::formatter<quorvane::Counted> {
    // Consumes no format options, so just a plain "{}" fits this type.
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(const quorvane::Counted& value, fmt::format_context& ctx) const {
        ++*value.formatted;
        return fmt::format_to(ctx.out(), "counted");
    }
};

namespace quorvane {
namespace {

// The process-wide facade: one installation per process, so one test covers it.
TEST_F(LoggerTest, ProcessWideFacadeFiltersBeforeFormattingAndKeepsTheFirstLogger) {
    int formatted = 0;
    // Must come before the installation: with no logger, even an error is dropped without
    // formatting its arguments.
    log_error("quorvane", "before any logger {}", Counted{&formatted});
    EXPECT_EQ(formatted, 0);

    ASSERT_TRUE(install_logger(make_logger(LogLevel::Info)));
    clock_.advance(2s);
    log_info("quorvane::config", "значение {} из {}", 3, "файла");
    // Warn passes the Info level and raises the counter to 1. The next two are stopped by level
    // and the last by its target, before their arguments are formatted.
    log_warn("quorvane", "{}", Counted{&formatted});
    log_debug("quorvane", "{}", Counted{&formatted});
    log_trace("quorvane", "{}", Counted{&formatted});
    log_error("gnutls", "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 1);  // only the warning

    // A second installation is dropped; the first logger and its level stay.
    auto second_file = dir_.path() / "second.log";
    EXPECT_FALSE(install_logger(
        std::make_unique<Logger>(open_append(second_file), LogLevel::Debug, clock_, err_.get())));
    // Would appear if the second logger, which admits Debug, had taken over.
    log_debug("quorvane", "всё ещё скрыто");
    log_error("quorvane", "ошибка {}", 7);

    const std::string expected =
        "[   2.000] значение 3 из файла\n"
        "[   2.000] внимание: counted\n"
        "[   2.000] ОШИБКА: ошибка 7\n";
    EXPECT_EQ(read_text(file_path()), expected);
    EXPECT_EQ(read_text(err_path()), expected);
    // The second file was created when it was opened, but no line may reach it.
    EXPECT_EQ(read_text(second_file), "");
}

}  // namespace
}  // namespace quorvane
