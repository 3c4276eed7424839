// The prompt window: the application window shell with one window-filling ImGui window whose
// widgets the owner lays out through PromptFrame.
#include "os/glfw/window_prompt.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <cfloat>
#include <memory>
#include <utility>

#include "os/glfw/window_imgui_context.h"
#include "os/gui_window.h"

namespace quorvane::os {
namespace {

// Relative to the window font: at 15 pixels a heading is 20.25 pixels high.
constexpr float kHeadingScale = 1.35f;

// Turns the owner's calls into ImGui widgets for a single frame. `PromptApp::update` makes a new
// one each time, so the field numbering, the row state and the close flag start afresh.
class ImGuiPromptFrame final : public PromptFrame {
  public:
    ImGuiPromptFrame(const GuiContext& context, float scale) : context_(context), scale_(scale) {}

    void heading(std::string_view text) override {
        place();
        ImGui::SetWindowFontScale(kHeadingScale);
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::SetWindowFontScale(1.0f);
    }

    void wrapped_label(std::string_view text) override {
        place();
        // Zero means wrapping at the right edge of the window's content.
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::PopTextWrapPos();
    }

    void vertical_space(float points) override {
        place();
        // Points become pixels here: 8 points at a scale of 1.5 leave 12 pixels.
        ImGui::Dummy(ImVec2(0, points * scale_));
    }

    void text_field(std::string& text, const TextFieldLook& look) override {
        place();
        // All fields share one label, so their order number tells them apart. If a field appears
        // or vanishes before others, their numbers shift and ImGui's focus goes by the old number.
        ImGui::PushID(next_id_++);
        if (look.take_focus) {
            // This acts on the next widget submitted, so it has to come before the field.
            ImGui::SetKeyboardFocusHere();
        }
        // A tiny negative width makes the field reach to the right edge.
        ImGui::SetNextItemWidth(-FLT_MIN);
        // A string view need not end in a null character, which ImGui expects here, so the text is
        // copied.
        const std::string hint(look.hint);
        ImGui::InputTextWithHint("##text_field", hint.c_str(), &text,
                                 look.masked ? ImGuiInputTextFlags_Password : 0);
        ImGui::PopID();
    }

    void checkbox(std::string_view label, bool& checked) override {
        place();
        const std::string text(label);
        ImGui::Checkbox(text.c_str(), &checked);
    }

    bool button(std::string_view label, bool enabled) override {
        place();
        const std::string text(label);
        ImGui::BeginDisabled(!enabled);
        bool clicked = ImGui::Button(text.c_str());
        ImGui::EndDisabled();
        return clicked && enabled;
    }

    void horizontal(const std::function<void()>& row) override {
        // The outer row's state is saved and put back, so rows can nest. The first widget of an
        // inner row starts a new line; the outer row then continues beside the last one drawn.
        bool outer = std::exchange(in_row_, true);
        bool outer_first = std::exchange(first_in_row_, true);
        row();
        in_row_ = outer;
        first_in_row_ = outer_first;
    }

    unsigned key_presses(PromptKey key) const override { return context_.key_presses(key); }

    // Only noted here; the window is asked to close after the owner's callback has returned and
    // the ImGui window has ended.
    void close_window() override { closing_ = true; }
    bool closing() const { return closing_; }

  private:
    // Items of a row go on the line of the one before.
    void place() {
        // The first widget of a row clears the flag and stays on its new line; later ones join it.
        // Every widget must call this before drawing, or the row breaks.
        if (in_row_ && !std::exchange(first_in_row_, false)) {
            ImGui::SameLine();
        }
    }

    const GuiContext& context_;
    const float scale_;
    bool in_row_ = false;
    bool first_in_row_ = false;
    int next_id_ = 0;
    bool closing_ = false;
};

class PromptApp final : public GuiApp {
  public:
    explicit PromptApp(const std::function<void(PromptFrame&)>& update) : update_(update) {}

    void update(GuiContext& context) override {
        // Sizes are in points; the font was baked at the monitor's scale.
        const float scale = ImGui::GetFontSize() / kWindowFontPixels;
        ImGuiPromptFrame frame(context, scale);
        const ImGuiIO& io = ImGui::GetIO();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        constexpr ImGuiWindowFlags kFlags =
            ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
            ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
            ImGuiWindowFlags_NoBringToFrontOnFocus;
        if (ImGui::Begin("##prompt", nullptr, kFlags)) {
            update_(frame);
        }
        ImGui::End();
        if (frame.closing()) {
            context.close_window();
        }
        // The caret blinks: without input the window still draws now and then.
        context.request_repaint_after(kCaretBlink);
    }

  private:
    static constexpr std::chrono::milliseconds kCaretBlink{500};
    // Only a reference: the callback must outlive the window's loop. It does, because
    // `run_prompt_window` holds it until `run_gui_window` returns.
    const std::function<void(PromptFrame&)>& update_;
};

}  // namespace

Status run_prompt_window(const PromptWindowOptions& options,
                         const std::function<void(PromptFrame&)>& update) {
    GuiWindowOptions window;
    window.title = options.title;
    window.size = options.size;
    window.resizable = options.resizable;
    window.always_on_top = options.always_on_top;
    return with_context(
        run_gui_window(window,
                       [&](const std::shared_ptr<GuiContext>&) -> Result<std::unique_ptr<GuiApp>> {
                           return std::make_unique<PromptApp>(update);
                       }),
        "окно запроса");
}

}  // namespace quorvane::os
