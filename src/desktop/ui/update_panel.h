// The update box at the top of the central panel; the tasks behind it are in update_tasks.h.
#pragma once

#include <memory>
#include <string>

#include "common/guarded.h"
#include "desktop/ui/update_tasks.h"

namespace quorvane::ui {

struct MainApp;

using SharedText = std::shared_ptr<Guarded<std::string>>;

// Draws the update box when there is something to show; the central panel calls it first.
void update_banner(MainApp& app);

}  // namespace quorvane::ui
