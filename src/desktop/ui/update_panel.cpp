#include "desktop/ui/update_panel.h"

#include "desktop/ui/main_app.h"

namespace quorvane::ui {

asio::awaitable<void> update_check_loop(SharedUpdateState /*update*/, RepaintNotifier /*repaint*/,
                                        std::shared_ptr<config::SharedConfig> /*config*/,
                                        SharedText /*announced_version*/) {
    co_return;
}

asio::awaitable<void> update_check_once(SharedUpdateState /*update*/, RepaintNotifier /*repaint*/,
                                        std::shared_ptr<config::SharedConfig> /*config*/,
                                        SharedText /*announced_version*/) {
    co_return;
}

void update_banner(MainApp& /*app*/) {}

}  // namespace quorvane::ui
