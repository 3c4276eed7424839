/*
 * Hands the rectangles of named widgets to one process-wide recorder, or drops them while none is
 * installed. The same mutex covers replacing and calling the recorder, and it is not recursive, so
 * a recorder must not call these functions itself.
 */
#include "desktop/ui/item_locator.h"

#include <mutex>

#include <imgui.h>

namespace quorvane::ui {

namespace {

std::mutex& recorder_mutex() {
    static std::mutex mutex;
    return mutex;
}

ItemRecorder& recorder() {
    static ItemRecorder installed;
    return installed;
}

}  // namespace

void set_item_recorder(ItemRecorder installed) {
    std::lock_guard lock(recorder_mutex());
    recorder() = std::move(installed);
}

void locate_area(std::string_view name, ImVec2 min, ImVec2 max) {
    std::lock_guard lock(recorder_mutex());
    if (!recorder()) {
        return;
    }
    recorder()(std::string(name), ItemRect{min.x, min.y, max.x, max.y});
}

void locate_item(std::string_view name) {
    locate_area(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

// Joins the two with a colon: "tab" and "Настройки" are recorded as "tab:Настройки".
void locate_item(std::string_view kind, std::string_view detail) {
    std::string name(kind);
    name += ':';
    name += detail;
    locate_item(name);
}

}  // namespace quorvane::ui
