/*
 * Shows the prompt window, then writes what it left in the answer slot to a descriptor and reports
 * the outcome as an exit code. The app and this function share the slot, so the answer can still
 * be read after the window is gone.
 */
#include "desktop/password_prompt/run_password_prompt.h"

#include <unistd.h>

#include <memory>

#include "common/write_all.h"
#include "desktop/password_prompt/answer_json.h"
#include "desktop/password_prompt/prompt_app.h"

namespace quorvane::password_prompt {

os::PromptWindowOptions password_prompt_window_options() {
    return os::PromptWindowOptions{.title = "Quorvane — новый пароль",
                                   .size = {440, 210},
                                   .resizable = false,
                                   .always_on_top = true};
}

int run_password_prompt(const PromptWindowRunner& run_window, int output_fd) {
    auto answer = std::make_shared<AnswerSlot>();
    PasswordPromptApp app = password_prompt_app_creator(answer);
    Status ran = run_window(password_prompt_window_options(),
                            [&app](os::PromptFrame& ui) { password_prompt_update(app, ui); });
    if (!ran) {
        return 1;
    }
    // A cancelled prompt leaves the slot empty; that is written too and also gives 0.
    auto slot = answer->lock();
    return write_all(output_fd, prompt_answer_json(*slot)) ? 0 : 1;
}

int run_password_prompt() {
    return run_password_prompt(os::run_prompt_window, STDOUT_FILENO);
}

}  // namespace quorvane::password_prompt
