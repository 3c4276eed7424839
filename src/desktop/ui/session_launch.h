// Starting a viewer session from the main window: the program runs again as a `session` child
// with the password on its standard input, and a watcher thread turns the child's reports into
// the window's SessionLaunchState and the saved computers.
#pragma once

namespace quorvane::ui {

struct MainApp;

// Checks the target and starts the child with the target, server, password and remember
// choice of `app`; every outcome lands in `app.session`. GUI thread; never while Starting.
void launch_session(MainApp& app);

}  // namespace quorvane::ui
