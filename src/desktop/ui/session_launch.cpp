#include "desktop/ui/session_launch.h"

#include "desktop/ui/main_app.h"

namespace quorvane::ui {

void launch_session(MainApp& /*app*/) {}

}  // namespace quorvane::ui
