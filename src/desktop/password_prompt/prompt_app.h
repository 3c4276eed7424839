// The re-prompt window's content and what one frame does with the user's input: the field,
// the "show" checkbox, and the two buttons that Enter and Escape also fire.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "os/glfw/window_prompt.h"

namespace quorvane::password_prompt {

// Where the window leaves the new password; empty until "Переподключиться" fires.
using AnswerSlot = Guarded<std::optional<std::string>>;

struct PasswordPromptApp {
    std::string password;  // what the user typed
    std::shared_ptr<AnswerSlot> answer;
    bool show_password = false;
    bool focus_pending = true;  // the field takes the keyboard focus in the first frame
};

// The window's application object around the slot `run_password_prompt` made.
PasswordPromptApp password_prompt_app_creator(std::shared_ptr<AnswerSlot> answer);

// Draws one frame of the window's content and acts on the input that arrived for it.
void password_prompt_update(PasswordPromptApp& app, os::PromptFrame& ui);

// The button row. "Переподключиться" fires on its click, or on Enter while `enabled`: the
// password moves into the slot and the window closes. "Отмена" fires on its click or on
// Escape: the window closes and the slot stays as it is.
void password_prompt_buttons(bool enabled, std::string& password, AnswerSlot& answer,
                             os::PromptFrame& ui);

}  // namespace quorvane::password_prompt
