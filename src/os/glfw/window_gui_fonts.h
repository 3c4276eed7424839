// The fonts of the application window: DejaVu Sans and DejaVu Sans Mono, regular and bold,
// with Latin, Cyrillic and the punctuation the window shows, baked in the faces and sizes the
// application asks for, scaled to the monitor.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"
#include "os/gui_window.h"

struct ImFontAtlas;

namespace quorvane::os {

// Replaces the atlas's fonts with these and bakes them; the first size becomes the default
// font. Touches no ImGui context, so it may run on any thread (the window bakes its fonts
// while its OpenGL context is being made).
Status add_gui_fonts(ImFontAtlas& atlas, const GuiFonts& fonts, float scale);

}  // namespace quorvane::os
