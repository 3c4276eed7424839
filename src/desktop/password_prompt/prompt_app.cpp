/*
 * Draws the password form afresh in each frame and turns a confirmed entry into a value in the
 * shared answer slot. The state that lasts between frames sits in the app object: the update lets
 * the widgets edit it, then passes the text by reference to the button row, which can empty it.
 */
#include "desktop/password_prompt/prompt_app.h"

#include <utility>

#include "common/white_space.h"

namespace quorvane::password_prompt {

PasswordPromptApp password_prompt_app_creator(std::shared_ptr<AnswerSlot> answer) {
    PasswordPromptApp app;
    app.answer = std::move(answer);
    return app;
}

void password_prompt_update(PasswordPromptApp& app, os::PromptFrame& ui) {
    ui.heading("Нужен новый пароль");
    ui.wrapped_label(
        "Удалённое устройство ответило, но пароль не подходит. Возможно, он изменился.");
    ui.vertical_space(12);
    ui.text_field(app.password, os::TextFieldLook{.masked = !app.show_password,
                                                  .hint = "Новый пароль",
                                                  .take_focus = app.focus_pending});
    app.focus_pending = false;
    ui.checkbox("Показать пароль", app.show_password);
    // Blanks alone are no password: the caller removes them before use.
    const bool enabled = !strip_whitespace(app.password).empty();
    ui.horizontal([&] { password_prompt_buttons(enabled, app.password, *app.answer, ui); });
}

void password_prompt_buttons(bool enabled, std::string& password, AnswerSlot& answer,
                             os::PromptFrame& ui) {
    const bool confirm_clicked = ui.button("Переподключиться", enabled);
    // Enter does not go through the button, so it needs its own test of `enabled`.
    if (confirm_clicked || (enabled && ui.key_presses(os::PromptKey::Enter) > 0)) {
        // The exchange leaves the field a definite empty string, which a plain move would not
        // promise.
        std::string typed = std::exchange(password, {});
        *answer.lock() = std::move(typed);
        ui.close_window();
    }
    const bool cancel_clicked = ui.button("Отмена", true);
    if (cancel_clicked || ui.key_presses(os::PromptKey::Escape) > 0) {
        ui.close_window();
    }
}

}  // namespace quorvane::password_prompt
