// Hover texts of the main window: wrapped at the window's width so that a long text (an ID
// server's refusal, a peer's name) is read whole, and placed beside what they explain, never
// over it.
#pragma once

#include <imgui.h>

#include <string_view>

namespace quorvane::ui {

// The hover text of the last item: below it, or above it where there is no room below.
void hover_text(std::string_view text);
// The same for a rectangle that is not an item of its own (a part of a painted card).
void hover_text(std::string_view text, ImVec2 avoid_min, ImVec2 avoid_max);
// The same below the pointer, for a hover over a large area.
void hover_text_at_pointer(std::string_view text);

}  // namespace quorvane::ui
