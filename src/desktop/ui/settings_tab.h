// The "Настройки" tab: access to this computer, viewers and updates.
#pragma once

namespace quorvane::ui {

struct MainApp;

void settings_tab(MainApp& app);

}  // namespace quorvane::ui
