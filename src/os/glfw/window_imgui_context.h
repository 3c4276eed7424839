// A Dear ImGui context that draws through OpenGL 3.3: the dark style, the window font with
// Cyrillic, keyboard navigation between widgets, no settings file. Made and released while
// the OpenGL context it draws with is current.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"
#include "os/gui_window.h"

struct ImGuiContext;
struct ImFontAtlas;

namespace quorvane::os {

// The widgets' font size at 96 dpi.
inline constexpr float kWindowFontPixels = 15.0f;

// The fonts a context loads: DejaVu Sans and DejaVu Sans Mono in the faces and sizes given
// (gui_window.h); none given: the regular and bold face at the widgets' own size.
GuiFonts widget_fonts_or_default(GuiFonts fonts);

class WidgetContext {
  public:
    // `scale`: the monitor's content scale (1 at 96 dpi); the fonts and the style's sizes grow
    // with it.
    static Result<std::unique_ptr<WidgetContext>> create(float scale, const GuiFonts& fonts = {});
    // The same with fonts baked beforehand (`bake_fonts`), perhaps on another thread.
    static Result<std::unique_ptr<WidgetContext>> create(float scale,
                                                         std::unique_ptr<ImFontAtlas> fonts);
    static Result<std::unique_ptr<ImFontAtlas>> bake_fonts(float scale, const GuiFonts& fonts);
    ~WidgetContext();
    WidgetContext(const WidgetContext&) = delete;
    WidgetContext& operator=(const WidgetContext&) = delete;

    // Makes this context the one ImGui's calls act on.
    void make_current();

  private:
    WidgetContext() = default;
    ImGuiContext* context_ = nullptr;
    std::unique_ptr<ImFontAtlas> fonts_;
    bool renderer_ = false;
};

}  // namespace quorvane::os
