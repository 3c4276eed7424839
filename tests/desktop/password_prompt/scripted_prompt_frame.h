// A prompt frame without a window: the test says what the user did before the frame (the
// field's text after editing, buttons clicked, keys pressed, the checkbox toggled) and reads
// back what the frame drew.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/glfw/window_prompt.h"

namespace quorvane::test {

struct FrameInput {
    std::optional<std::string> typed;  // the field's text after the user's edit
    std::set<std::string> clicked;     // button labels
    unsigned enter = 0;
    unsigned escape = 0;
    bool toggle_checkbox = false;
};

struct DrawnField {
    bool masked = false;
    std::string hint;
    bool take_focus = false;
};

class ScriptedPromptFrame final : public os::PromptFrame {
  public:
    explicit ScriptedPromptFrame(FrameInput input) : input_(std::move(input)) {}

    void heading(std::string_view text) override {
        items.push_back("heading " + std::string(text));
    }
    void wrapped_label(std::string_view text) override {
        items.push_back("label " + std::string(text));
    }
    void vertical_space(float points) override {
        items.push_back("space " + std::to_string(static_cast<int>(points)));
    }
    void text_field(std::string& text, const os::TextFieldLook& look) override {
        items.push_back("field");
        if (input_.typed) {
            text = *input_.typed;
        }
        field = DrawnField{look.masked, std::string(look.hint), look.take_focus};
    }
    void checkbox(std::string_view label, bool& checked) override {
        items.push_back("checkbox " + std::string(label));
        if (input_.toggle_checkbox) {
            checked = !checked;
        }
    }
    bool button(std::string_view label, bool enabled) override {
        std::string text(label);
        items.push_back((in_row_ ? "row button " : "button ") + text);
        buttons_enabled[text] = enabled;
        return enabled && input_.clicked.contains(text);
    }
    void horizontal(const std::function<void()>& row) override {
        in_row_ = true;
        row();
        in_row_ = false;
    }
    unsigned key_presses(os::PromptKey key) const override {
        return key == os::PromptKey::Enter ? input_.enter : input_.escape;
    }
    void close_window() override { closed = true; }

    std::vector<std::string> items;
    DrawnField field;
    std::map<std::string, bool> buttons_enabled;
    bool closed = false;

  private:
    FrameInput input_;
    bool in_row_ = false;
};

}  // namespace quorvane::test
