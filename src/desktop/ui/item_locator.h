// Where named widgets of the main window were drawn in the last frame, so that a window test
// can point at them as a user would. Nothing is recorded unless a recorder is installed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <imgui.h>

namespace quorvane::ui {

// A widget's rectangle in window pixels.
struct ItemRect {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
};
using ItemRecorder = std::function<void(const std::string& name, ItemRect rect)>;

// Any thread before the window runs; the recorder is called on the GUI thread.
void set_item_recorder(ItemRecorder recorder);

// GUI thread, right after the widget: records the last item's rectangle under `name`.
void locate_item(std::string_view name);
void locate_item(std::string_view kind, std::string_view detail);
// GUI thread: records a rectangle that is not the last item (a window) under `name`.
void locate_area(std::string_view name, ImVec2 min, ImVec2 max);

}  // namespace quorvane::ui
