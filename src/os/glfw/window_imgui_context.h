// A Dear ImGui context that draws through OpenGL 3.3: the dark style, the window font with
// Cyrillic, keyboard navigation between widgets, no settings file. Made and released while
// the OpenGL context it draws with is current.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"

struct ImGuiContext;

namespace quorvane::os {

// The widgets' font size at 96 dpi.
inline constexpr float kWindowFontPixels = 15.0f;

// The fonts a context loads, in points: DejaVu Sans in each size (regular and bold) and DejaVu
// Sans Mono in each mono size. The first size is the default font.
struct WidgetFonts {
    std::vector<float> sizes{kWindowFontPixels};
    std::vector<float> mono_sizes;
};

class WidgetContext {
  public:
    // `scale`: the monitor's content scale (1 at 96 dpi); the fonts and the style's sizes grow
    // with it.
    static Result<std::unique_ptr<WidgetContext>> create(float scale,
                                                         const WidgetFonts& fonts = {});
    ~WidgetContext();
    WidgetContext(const WidgetContext&) = delete;
    WidgetContext& operator=(const WidgetContext&) = delete;

    // Makes this context the one ImGui's calls act on.
    void make_current();

  private:
    WidgetContext() = default;
    ImGuiContext* context_ = nullptr;
    bool renderer_ = false;
};

}  // namespace quorvane::os
