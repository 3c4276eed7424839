#include "desktop/ui/central_panel.h"

#include "desktop/ui/main_app.h"
#include "desktop/ui/settings_tab.h"

namespace quorvane::ui {

void central_panel(MainApp& app) {
    if (app.settings_selected) {
        settings_tab(app);
    }
}

}  // namespace quorvane::ui
