// The fonts of the application window: DejaVu Sans (regular and bold) and DejaVu Sans Mono
// with Latin, Cyrillic and the punctuation the window shows, baked at the sizes the
// application asks for, scaled to the monitor.
#pragma once

#include <vector>

#include "common/error.h"

namespace quorvane::os {

// Loads the fonts into the current ImGui context; the first size becomes the default font.
Status load_gui_fonts(const std::vector<float>& sizes, const std::vector<float>& mono_sizes,
                      float scale);

}  // namespace quorvane::os
