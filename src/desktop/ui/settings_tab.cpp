#include "desktop/ui/settings_tab.h"

#include "desktop/ui/main_app.h"

namespace quorvane::ui {

void settings_tab(MainApp& /*app*/) {}

}  // namespace quorvane::ui
