// The fonts of the application window: DejaVu Sans (regular and bold) and DejaVu Sans Mono
// with Latin, Cyrillic and the punctuation the window shows, baked at the sizes the
// application asks for, scaled to the monitor.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"

struct ImFontAtlas;

namespace quorvane::os {

// Replaces the atlas's fonts with these and bakes them; the first size becomes the default
// font. Touches no ImGui context, so it may run on any thread (the window bakes its fonts
// while its OpenGL context is being made).
Status add_gui_fonts(ImFontAtlas& atlas, const std::vector<float>& sizes,
                     const std::vector<float>& mono_sizes, float scale);

}  // namespace quorvane::os
