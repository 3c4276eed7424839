#include "desktop/ui/viewers_window.h"

#include "desktop/ui/main_app.h"

namespace quorvane::ui {
namespace {
// GUI thread only; not kept between runs.
bool viewers_open = false;
}  // namespace

bool viewers_window_open() {
    return viewers_open;
}

void set_viewers_window_open(bool open) {
    viewers_open = open;
}

void viewers_window(MainApp& /*app*/) {}

}  // namespace quorvane::ui
