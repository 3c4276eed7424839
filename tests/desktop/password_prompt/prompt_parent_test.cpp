// The parent side: the answer's parsing, and `ask_new_password` against small scripts in the
// child's place.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/runtime/runtime.h"
#include "common/runtime/select.h"
#include "common/runtime/timeout.h"
#include "desktop/password_prompt/ask_new_password.h"
#include "support/temp_dir.h"

namespace quorvane::password_prompt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Outermost message of an unreadable answer. In full() the parser's cause follows it after ": ",
// which the cases below rely on.
constexpr std::string_view kReadError = "не удалось прочитать ответ окна пароля";

TEST(PasswordAnswer, OneStringOrNullWithBlanksAround) {
    struct Case {
        std::string output;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {"null", std::nullopt},
        {"null\n", std::nullopt},
        {" \t\r\n\"pa ss\" \r\n", "pa ss"},
        {R"("a\"b\\c\t\u0001")", "a\"b\\c\t\x01"},
        {"\"Пароль\x7f\"", "Пароль\x7f"},
        {R"("\u041f")", "П"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_password_answer(c.output);
        ASSERT_TRUE(parsed) << c.output << ": " << parsed.error().full();
        EXPECT_EQ(*parsed, c.answer) << c.output;
    }
}

TEST(PasswordAnswer, AnythingElseIsAReadErrorWithTheParsersCause) {
    // Whole values followed by more text fail as surely as broken ones. The form feed case fails
    // because JSON counts only space, tab, line feed and carriage return as blanks.
    for (std::string output : {"\"x\" y", "\"x\"\"y\"", "null x", "", " \n", "5", "[\"x\"]", "{}",
                               "true", "nul", "\"open", "\"bad \xff byte\"", "\f null"}) {
        auto parsed = parse_password_answer(output);
        ASSERT_FALSE(parsed) << output;
        EXPECT_EQ(parsed.error().message(), kReadError) << output;
        // Two levels: the read error and, under it, one cause from the parser.
        EXPECT_EQ(parsed.error().depth(), 2u) << output << ": " << parsed.error().full();
    }
    EXPECT_EQ(parse_password_answer("5").error().full(),
              std::string(kReadError) + ": invalid type: integer `5`, expected a string");
}

class AskNewPassword : public ::testing::Test {
  protected:
    // A child in place of the program: a shell script with `body`.
    std::string script(const std::string& body) {
        // The counter gives each script a fresh name (child1, child2), so a later one never
        // overwrites an earlier one.
        const fs::path path = dir_.path() / ("child" + std::to_string(++scripts_));
        // The temporary stream closes at the end of this statement. Linux refuses to execute a
        // file still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    Result<std::optional<std::string>> ask(const std::string& program) {
        return runtime_.block_on(ask_new_password(program));
    }

    test::TempDir dir_;
    int scripts_ = 0;
    Runtime runtime_{RuntimeFlavor::CurrentThread};
};

TEST_F(AskNewPassword, ExitCodeFirstThenTheAnswer) {
    struct Case {
        std::string body;
        std::string outcome;  // "text:…", "none" or the error's full text
    };
    const std::string exit_error = "окно запроса пароля завершилось с ошибкой";
    const Case cases[] = {
        {"printf 'null\\n'", "none"},
        {R"(printf '"  Пароль \\"1\\"  "')", "text:  Пароль \"1\"  "},
        {R"([ $# = 1 ] && [ "$1" = __reconnect-password ] && printf '"ok"')", "text:ok"},
        {R"(read line; [ -z "$line" ] && echo oops >&2 && printf '"stdin empty"')",
         "text:stdin empty"},
        {"printf '\"x\" y'", std::string(kReadError) + ": "},
        {"true", std::string(kReadError) + ": "},
        {"printf 5", std::string(kReadError) + ": invalid type: integer `5`, expected a string"},
        {"printf '[\"x\"]'",
         std::string(kReadError) + ": invalid type: sequence, expected a string"},
        {"printf null; exit 1", exit_error},
        {"printf '\"x\"'; kill -KILL $$", exit_error},
    };
    for (const Case& c : cases) {
        auto answer = ask(script(c.body));
        std::string outcome = !answer   ? answer.error().full()
                              : *answer ? "text:" + **answer
                                        : "none";
        // An expected text ending in ": " is only a prefix: the parser's own wording is left open,
        // but a cause must be there.
        if (c.outcome.ends_with(": ")) {
            EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.body << " -> " << outcome;
            EXPECT_EQ(answer.error().depth(), 2u) << c.body;
        } else {
            EXPECT_EQ(outcome, c.outcome) << c.body;
        }
    }
}

TEST_F(AskNewPassword, AProgramThatCannotStartGivesTheSystemError) {
    auto missing = ask((dir_.path() / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "нет такого файла или папки (код 2)");
}

// The session drops the question when its window closes or its time runs out: the child
// must not outlive it.
TEST_F(AskNewPassword, DroppingTheQuestionKillsTheChild) {
    const fs::path pid_file = dir_.path() / "pid";
    // The rename makes the pid file appear complete, never half-written. With exec, sleep keeps
    // the shell's pid, so the recorded pid is the process that must die.
    const std::string child =
        script("echo $$ > '" + pid_file.string() + ".part'; mv '" + pid_file.string() + ".part' '" +
               pid_file.string() + "'; exec sleep 60");
    auto child_started = [&]() -> asio::awaitable<void> {
        while (!fs::exists(pid_file)) {
            co_await sleep_for(5ms);
        }
    };
    // Index 1 means the pid file appeared first, so the unfinished question is what gets dropped.
    auto raced = runtime_.block_on(
        [&]() -> asio::awaitable<std::variant<Result<std::optional<std::string>>, std::monostate>> {
            co_return co_await select(ask_new_password(child), child_started());
        }());
    ASSERT_TRUE(raced);
    EXPECT_EQ(raced->index(), 1u);
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    // A failed read leaves 0, and kill with pid 0 would address the test's own process group.
    ASSERT_GT(pid, 0);
    // Killed and reaped before the question ended: the pid is gone.
    EXPECT_EQ(::kill(pid, 0), -1);
    // Signal 0 only probes for existence. An unreaped zombie would still be found, so ESRCH proves
    // the reaping too.
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace quorvane::password_prompt
