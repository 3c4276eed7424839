#include "desktop/ui/wake_panel.h"

#include "desktop/ui/main_app.h"

namespace quorvane::ui {

WakePanel make_wake_panel(const std::filesystem::path& data_folder) {
    WakePanel panel;
    panel.last_refresh = system_monotonic_clock().now();
    panel.store = quorvane::net::wol::open_wake_store(data_folder);
    return panel;
}

void show_wake_panel(MainApp& /*app*/, const std::string& /*server_text*/,
                     const std::string& /*target_text*/) {}

}  // namespace quorvane::ui
