// The update box at the top of the central panel and the tasks behind it.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/guarded.h"
#include "common/repaint.h"
#include "desktop/config.h"
#include "desktop/ui/update_state.h"

namespace quorvane::ui {

struct MainApp;

using SharedUpdateState = std::shared_ptr<Guarded<UpdateState>>;
using SharedText = std::shared_ptr<Guarded<std::string>>;

// The automatic checks: the first soon after start, then every few hours; never ends.
asio::awaitable<void> update_check_loop(SharedUpdateState update, RepaintNotifier repaint,
                                        std::shared_ptr<config::SharedConfig> config,
                                        SharedText announced_version);
// One check the user asked for.
asio::awaitable<void> update_check_once(SharedUpdateState update, RepaintNotifier repaint,
                                        std::shared_ptr<config::SharedConfig> config,
                                        SharedText announced_version);

// Draws the update box when there is something to show; the central panel calls it first.
void update_banner(MainApp& app);

}  // namespace quorvane::ui
