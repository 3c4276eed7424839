// The child side of the password re-prompt: the program started with the single argument
// "__reconnect-password" shows the prompt window and writes its answer on standard output.
#pragma once

#include <functional>

#include "common/error.h"
#include "os/glfw/window_prompt.h"

namespace quorvane::password_prompt {

using PromptWindowRunner = std::function<Status(const os::PromptWindowOptions&,
                                                const std::function<void(os::PromptFrame&)>&)>;

// The prompt window: fixed size, over the other windows.
os::PromptWindowOptions password_prompt_window_options();

// Runs the window until it closes and writes the answer (`prompt_answer_json`) to
// `output_fd`. The process exit code: 0 once the answer is written; 1, with nothing written,
// when the window could not be run; 1 when the write failed. Nothing goes to standard error.
int run_password_prompt(const PromptWindowRunner& run_window, int output_fd);
// The real window, the answer on standard output.
int run_password_prompt();

}  // namespace quorvane::password_prompt
