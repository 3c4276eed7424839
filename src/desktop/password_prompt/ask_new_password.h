// The parent side of the password re-prompt: the viewer session starts this program again
// with the single argument "__reconnect-password" and reads the answer its window writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"

namespace quorvane::password_prompt {

inline constexpr std::string_view kPromptArgument = "__reconnect-password";

// "не удалось прочитать ответ окна пароля" with `cause` under it.
Error password_answer_read_error(Error cause);

// The child's whole output: exactly one JSON string or null, with only space, tab, line feed
// and carriage return around it. A string gives its text, null gives none.
Result<std::optional<std::string>> parse_password_answer(std::string_view output);

// Asks the user for a new password in a window of a child process: the running program.
// Gives the text, none when the user gave none, or an error. Cancelling the operation, or
// dropping it, kills the child.
asio::awaitable<Result<std::optional<std::string>>> ask_new_password();
// The same with another program in the child's place (started with `kPromptArgument`).
asio::awaitable<Result<std::optional<std::string>>> ask_new_password(std::string program);

}  // namespace quorvane::password_prompt
