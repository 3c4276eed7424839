#include "desktop/ui/icons.h"

namespace quorvane::ui {

void paint_icon(ImDrawList* /*painter*/, ImVec2 /*min*/, ImVec2 /*max*/, IconKind /*kind*/,
                ImU32 /*colour*/) {}

bool icon_button(IconKind /*kind*/, bool /*selected*/, const char* /*hover*/) {
    return false;
}

bool styled_button(const StyledButton& /*button*/) {
    return false;
}

}  // namespace quorvane::ui
