// Enter in a single-line text field: the field counts as confirmed when it let go of the
// keyboard in this frame while an Enter press came with this frame's input.
#pragma once

#include "desktop/ui/gui_context_cell.h"

namespace quorvane::ui {

// GUI thread, right after the field.
bool confirmed_by_enter(const GuiContextCell& gui_context);

}  // namespace quorvane::ui
