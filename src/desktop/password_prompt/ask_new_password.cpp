/*
 * Runs a child process that asks for a password and turns its output into text, no answer or an
 * error. Both public entry points lead to one coroutine, which starts the child, waits for it,
 * checks its exit code and only then parses. The outer result tells failure from success, and the
 * optional inside it tells a password from none.
 */
#include "desktop/password_prompt/ask_new_password.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "common/strict_json.h"
#include "common/system_error.h"
#include "os/linux/child_process.h"

namespace quorvane::password_prompt {
namespace {

// Where the running program is: the child is started from this link, so it is the very
// build that runs here even when an update has replaced the file meanwhile.
constexpr const char* kSelf = "/proc/self/exe";

// The strings are taken by value so that the coroutine's frame owns them while it is suspended;
// references could outlive the caller's strings.
asio::awaitable<Result<std::optional<std::string>>> ask_through(std::string program,
                                                                std::string argv0) {
    std::vector<std::string> argv{std::move(argv0), std::string(kPromptArgument)};
    auto ran = co_await os::run_child_for_output(std::move(program), std::move(argv));
    os::ChildOutput child = QV_CO_TRY(std::move(ran));
    // After a non-zero exit the output is not looked at, even if it would parse.
    if (child.exit_code != 0) {
        co_return fail("окно запроса пароля завершилось с ошибкой");
    }
    co_return parse_password_answer(child.output);
}

}  // namespace

Error password_answer_read_error(Error cause) {
    return std::move(cause).context("не удалось прочитать ответ окна пароля");
}

Result<std::optional<std::string>> parse_password_answer(std::string_view output) {
    auto value = parse_strict_json(output);
    if (!value) {
        return fail(password_answer_read_error(std::move(value).error()));
    }
    // Null is a successful result without a password, distinct from an empty string, which comes
    // back as a present but empty text.
    if (value->is_null()) {
        return std::optional<std::string>();
    }
    auto text = read_json_string(*value);
    if (!text) {
        return fail(password_answer_read_error(std::move(text).error()));
    }
    return std::optional<std::string>(std::move(*text));
}

asio::awaitable<Result<std::optional<std::string>>> ask_new_password() {
    std::error_code error;
    // The resolved path serves only as the child's argv[0]; the link itself is what gets started.
    // If it cannot be read, no child is started.
    std::filesystem::path program = std::filesystem::read_symlink(kSelf, error);
    if (error) {
        co_return fail(os_error_text(error.value()));
    }
    co_return co_await ask_through(kSelf, program.string());
}

asio::awaitable<Result<std::optional<std::string>>> ask_new_password(std::string program) {
    // Copied beforehand because `program` is moved from in the call below.
    std::string argv0 = program;
    co_return co_await ask_through(std::move(program), std::move(argv0));
}

}  // namespace quorvane::password_prompt
