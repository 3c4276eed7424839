// The main window's frame: the window style, the header with the two tabs, the status bar, the
// side and central panels and the viewers dialog, hiding to the tray instead of closing.
#pragma once

#include <memory>

#include "common/error.h"
#include "desktop/ui/main_app.h"
#include "os/gui_window.h"

namespace quorvane::ui {

// The product name and the tray notice shown the first time the window hides.
inline constexpr const char* kProductName = "Quorvane";
inline constexpr const char* kTrayNoticeTitle = "Quorvane работает в фоне";
inline constexpr const char* kTrayNoticeText =
    "К этому компьютеру по-прежнему можно подключиться. Открыть окно или выйти — через значок в "
    "трее.";

// The window's options: title, application id, icon, sizes and the fonts the panels use.
os::GuiWindowOptions main_window_options();

// Called once by the window shell when the window exists: installs the style, fills the GUI
// context cell and lets the tray show the window.
std::unique_ptr<os::GuiApp> create_main_app(std::unique_ptr<MainApp> app,
                                            std::shared_ptr<os::GuiContext> context);

// One frame.
void main_window_update(MainApp& app, os::GuiContext& context);

// The window's dark style.
void apply_main_window_style();

}  // namespace quorvane::ui
