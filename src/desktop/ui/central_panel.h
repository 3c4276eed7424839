// The central panel: the update box, then the computers tab or the settings tab.
#pragma once

namespace quorvane::ui {

struct MainApp;

void central_panel(MainApp& app);

}  // namespace quorvane::ui
