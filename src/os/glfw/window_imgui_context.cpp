#include "os/glfw/window_imgui_context.h"

#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "os/glfw/window_gui_fonts.h"

namespace quorvane::os {

Result<std::unique_ptr<WidgetContext>> WidgetContext::create(float scale,
                                                             const WidgetFonts& fonts) {
    std::unique_ptr<WidgetContext> widgets(new WidgetContext);
    widgets->context_ = ImGui::CreateContext();
    widgets->make_current();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui::StyleColorsDark();
    if (scale != 1.0f) {
        ImGui::GetStyle().ScaleAllSizes(scale);
    }
    QV_TRY(load_gui_fonts(fonts.sizes, fonts.mono_sizes, scale));
    if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
        return fail("ImGui: OpenGL 3 не запустился");
    }
    widgets->renderer_ = true;
    return widgets;
}

WidgetContext::~WidgetContext() {
    if (context_ == nullptr) {
        return;
    }
    make_current();
    if (renderer_) {
        ImGui_ImplOpenGL3_Shutdown();
    }
    ImGui::DestroyContext(context_);
}

void WidgetContext::make_current() {
    ImGui::SetCurrentContext(context_);
}

}  // namespace quorvane::os
