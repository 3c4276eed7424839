// The left panel of the computers tab: this PC's name, ID and one-time password, the hosting
// status, and the new-connection block.
#pragma once

#include <imgui.h>

namespace quorvane::ui {

struct MainApp;

void home_panel(MainApp& app);

// The "Подключиться" button (strong dark text on the accent fill, no outline) of `size`;
// true when clicked while enabled.
bool connect_button(ImVec2 size, bool enabled);

}  // namespace quorvane::ui
