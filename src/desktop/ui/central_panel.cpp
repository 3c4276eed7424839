#include "desktop/ui/central_panel.h"

#include "desktop/ui/main_app.h"

namespace quorvane::ui {

void central_panel(MainApp& /*app*/) {}

}  // namespace quorvane::ui
