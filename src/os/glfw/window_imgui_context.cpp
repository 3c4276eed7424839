/*
 * Bakes a font atlas and builds a Dear ImGui context with its OpenGL 3 renderer around it. Baking
 * needs neither an ImGui nor an OpenGL context, so it can run on another thread; creation takes
 * over the finished atlas and needs the window's OpenGL context current, as does destruction.
 */
#include "os/glfw/window_imgui_context.h"

#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "os/glfw/window_gui_fonts.h"

namespace quorvane::os {

GuiFonts widget_fonts_or_default(GuiFonts fonts) {
    if (fonts.regular.empty()) {
        fonts.regular.push_back(kWindowFontPixels);
        // Bold gets a default only along with regular: sizes given for regular alone stay without
        // bold, and `gui_font` then falls back to the plain face.
        if (fonts.strong.empty()) {
            fonts.strong.push_back(kWindowFontPixels);
        }
    }
    return fonts;
}

Result<std::unique_ptr<ImFontAtlas>> WidgetContext::bake_fonts(float scale, const GuiFonts& fonts) {
    auto atlas = std::make_unique<ImFontAtlas>();
    QV_TRY(add_gui_fonts(*atlas, widget_fonts_or_default(fonts), scale));
    // The renderer uploads the atlas as RGBA: converted here, where the baking is, the atlas
    // keeps that form and the GUI thread only copies it into the texture.
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
    return atlas;
}

Result<std::unique_ptr<WidgetContext>> WidgetContext::create(float scale, const GuiFonts& fonts) {
    return create(scale, QV_TRY(bake_fonts(scale, fonts)));
}

Result<std::unique_ptr<WidgetContext>> WidgetContext::create(float scale,
                                                             std::unique_ptr<ImFontAtlas> fonts) {
    std::unique_ptr<WidgetContext> widgets(new WidgetContext);
    widgets->fonts_ = std::move(fonts);
    // The context only borrows the atlas, so `fonts_` must outlive it.
    widgets->context_ = ImGui::CreateContext(widgets->fonts_.get());
    widgets->make_current();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui::StyleColorsDark();
    if (scale != 1.0f) {
        ImGui::GetStyle().ScaleAllSizes(scale);
    }
    // On failure `renderer_` is still false, so the destructor drops the context without shutting
    // down a renderer that never started.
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
    // The renderer's shutdown acts on whichever context is current.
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
