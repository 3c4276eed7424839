#include "desktop/ui/update_panel.h"

#include "desktop/ui/main_app.h"

namespace quorvane::ui {

void update_banner(MainApp& /*app*/) {}

}  // namespace quorvane::ui
