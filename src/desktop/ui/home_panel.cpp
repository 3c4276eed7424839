#include "desktop/ui/home_panel.h"

#include "desktop/ui/main_app.h"

namespace quorvane::ui {

void home_panel(MainApp& /*app*/) {}

bool connect_button(ImVec2 /*size*/, bool /*enabled*/) {
    return false;
}

}  // namespace quorvane::ui
