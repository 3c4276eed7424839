// The wake area under the home panel's new-connection block: the row with "Разбудить", the
// status line and the two wake windows. GUI thread only; the wake itself runs on its worker.
#include "desktop/ui/wake_panel.h"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "common/white_space.h"
#include "desktop/ui/main_app.h"
#include "desktop/ui/style.h"
#include "desktop/ui/wake_panel_state.h"
#include "desktop/ui/wake_windows.h"

namespace quorvane::ui {

namespace {

constexpr float kWindowWidth = 420;
constexpr float kWindowMargin = 60;

// A turning arc the size of a line of text.
void busy_spinner() {
    const float size = ImGui::GetFrameHeight();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy({size, size});
    const ImVec2 centre{at.x + size / 2, at.y + size / 2};
    const float radius = size * 0.35f;
    const auto start = static_cast<float>(ImGui::GetTime() * 6.0);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    painter->PathArcTo(centre, radius, start, start + 4.2f, 24);
    painter->PathStroke(kAccent, 0, 2.0f);
}

void wake_buttons(MainApp& app, const std::string& target_text, const std::string& server_text) {
    WakePanel& panel = app.wake;
    ImGui::BeginDisabled(panel.running.has_value() || trim_white_space(target_text).empty());
    if (ImGui::Button("Разбудить")) {
        start_wake(panel, presence_repaint_notifier_ref(app.gui_context), server_text, target_text);
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::GetContentRegionAvail().x < ImGui::CalcTextSize("Настройки пробуждения").x + 24) {
        ImGui::NewLine();  // the row wraps when the panel is narrow
    }
    if (ImGui::Button("Настройки пробуждения")) {
        panel.settings_open = true;
    }
    if (panel.running) {
        ImGui::SameLine();
        busy_spinner();
    }
}

// Which side of the main window a wake window first opens at: the two may be open together,
// and the toolkit would put both at the same place, one hiding the other.
enum class Side { Left, Right };

// A floating window bound to `open`: at most 420 points wide, at most three quarters of the
// main window high, its contents scrolling when they do not fit. It stays where the user
// moves it.
template <class Contents>
void wake_window(const char* title, bool& open, Side side, Contents contents) {
    if (!open) {
        return;
    }
    const ImGuiViewport* view = ImGui::GetMainViewport();
    const ImVec2 area = view->WorkSize;
    const float width = std::min(kWindowWidth, area.x - 32);
    const float x = side == Side::Left ? view->WorkPos.x + kWindowMargin
                                       : view->WorkPos.x + area.x - kWindowMargin;
    ImGui::SetNextWindowPos({x, view->WorkPos.y + kWindowMargin}, ImGuiCond_FirstUseEver,
                            {side == Side::Left ? 0.0f : 1.0f, 0.0f});
    // The height follows the contents (a section opened, a status line) up to the limit.
    ImGui::SetNextWindowSizeConstraints({width, 0}, {width, area.y * 0.75f});
    if (ImGui::Begin(title, &open,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize)) {
        contents();
    }
    ImGui::End();
}

}  // namespace

WakePanel make_wake_panel(const std::filesystem::path& data_folder) {
    WakePanel panel;
    panel.last_refresh = system_monotonic_clock().now();
    panel.store = quorvane::net::wol::open_wake_store(data_folder);
    return panel;
}

void show_wake_panel(MainApp& app, const std::string& server_text, const std::string& target_text) {
    WakePanel& panel = app.wake;
    gap_after_item(4);
    select_wake_target(panel, server_text, target_text);
    if (take_wake_update(panel)) {
        if (auto context = app.gui_context->get()) {
            context->request_repaint_after(kWakePollRepaint);
        }
    }
    wake_buttons(app, target_text, server_text);
    if (!panel.status.empty()) {
        ImGui::TextWrapped("%s", panel.status.c_str());
    }
    wake_window("Пробуждение компьютера", panel.settings_open, Side::Left,
                [&panel] { wake_settings_form(panel); });
    wake_window("Как включить WOL", panel.howto_open, Side::Right, [] { wake_howto_window(); });
}

}  // namespace quorvane::ui
