// The modal viewers dialog: who is connected to this PC, their permissions, kick and block.
#pragma once

namespace quorvane::ui {

struct MainApp;

// Whether the dialog is open (kept in the GUI context's memory, not saved).
bool viewers_window_open();
void set_viewers_window_open(bool open);

// Draws the dialog while it is open; the frame calls it after all panels.
void viewers_window(MainApp& app);

}  // namespace quorvane::ui
