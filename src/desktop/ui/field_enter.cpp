/*
 * The question is about the last drawn item, so a widget in between would answer instead; without
 * a context it is false.
 */
#include "desktop/ui/field_enter.h"

#include <imgui.h>

namespace quorvane::ui {

bool confirmed_by_enter(const GuiContextCell& gui_context) {
    if (!ImGui::IsItemDeactivated()) {
        return false;
    }
    const auto context = gui_context.get();
    return context != nullptr && context->key_presses(os::GuiKey::Enter) > 0;
}

}  // namespace quorvane::ui
