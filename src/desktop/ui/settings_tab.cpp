/*
 * Draws the settings tab as three framed sections, one below another, anew on each frame. A
 * section takes its content as a callable, because its outline can be drawn only once the
 * content's height is known. The viewers and updates sections first take a snapshot of shared
 * state and draw from it, while clicks go out as viewer actions or as a task on the app's runtime.
 */
#include "desktop/ui/settings_tab.h"

#include <imgui.h>

#include <fmt/core.h>

#include "build_settings.h"
#include "desktop/ui/host_panel.h"
#include "desktop/ui/main_app.h"
#include "desktop/ui/style.h"
#include "desktop/ui/update_panel.h"
#include "desktop/ui/viewers_window.h"
#include "os/gui_window.h"

namespace quorvane::ui {
namespace {

constexpr float kSectionMargin = 12;
constexpr float kSectionRounding = 8;
constexpr float kAfterHeading = 6;
constexpr float kAfterSection = 10;
constexpr float kHeadingSize = 15;

// A framed section: its heading and `body`, outlined, as wide as the room left.
template <class Body>
void section(const char* heading, Body body) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // Keeps equal widget labels in different sections apart.
    ImGui::PushID(heading);
    ImGui::SetCursorScreenPos(ImVec2(start.x + kSectionMargin, start.y + kSectionMargin));
    ImGui::BeginGroup();
    // The wrap position counts from the window's left edge, not the screen's, hence the cursor's
    // own x here. A width of 400 leaves 400 - 2 * 12 = 376 for the content.
    const float right = ImGui::GetCursorPosX() + width - 2 * kSectionMargin;
    ImGui::PushTextWrapPos(right);
    ImGui::PushItemWidth(width - 2 * kSectionMargin);
    text_in(heading, kHeadingSize, true);
    gap_after_item(kAfterHeading);
    body();
    ImGui::PopItemWidth();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    // After EndGroup the whole group is the last item, so its rectangle ends where the content
    // ends.
    const float bottom = ImGui::GetItemRectMax().y + kSectionMargin;
    ImGui::GetWindowDrawList()->AddRect(start, ImVec2(start.x + width, bottom),
                                        ImGui::GetColorU32(ImGuiCol_Border), kSectionRounding);
    ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
    // An empty item makes the layout count the frame's full width and lower margin; moving the
    // cursor alone does not.
    ImGui::Dummy(ImVec2(width, 0));
    gap_after_item(kAfterSection);
    ImGui::PopID();
}

void viewers_section(MainApp& app) {
    const ViewersView view = viewers_snapshot(*app.host, app.system_host_mode);
    if (!view.snapshot) {
        ImGui::TextUnformatted(
            "Для управления зрителями нужна актуальная системная служба Quorvane.");
    } else {
        // A copy for the checkbox to change. The click only sends an action, and the next frame
        // reads the policy again, so the tick follows the policy and not the click.
        bool enabled = view.snapshot->policy.enabled;
        if (ImGui::Checkbox("Показывать число зрителей поверх окон", &enabled)) {
            send_viewer_action(*app.host, app.system_host_mode,
                               {quorvane::net::Action::Enable{enabled}});
        }
        weak_text("Перетащите счётчик мышью или пальцем, чтобы изменить его положение.");
        if (ImGui::Button("Управление зрителями…")) {
            set_viewers_window_open(true);
        }
        stored_error_label();
    }
    // Outside the branches above, so a failed action shows even when there is no snapshot.
    if (view.action_error) {
        text_in(view.action_error->c_str(), kBodySize, false, kErrorRed, true);
    }
}

void version_row(MainApp& app, const UpdateState& update) {
    weak_text(fmt::format("Quorvane {}", build::kVersion).c_str());
    ImGui::SameLine();
    const bool busy = std::holds_alternative<update_state::Checking>(update) ||
                      std::holds_alternative<update_state::Downloading>(update) ||
                      std::holds_alternative<update_state::Ready>(update) ||
                      std::holds_alternative<update_state::Verifying>(update);
    // No second check can be started while one runs or an update is on its way.
    ImGui::BeginDisabled(busy);
    if (ImGui::Button("Проверить обновление") && app.runtime != nullptr) {
        app.runtime
            ->spawn(update_check_once(app.update, app.repaint, app.config, app.announced_version))
            .detach();
    }
    ImGui::EndDisabled();
}

void updates_section(MainApp& app) {
    // Copied under the lock, which ends with this statement, so the whole section draws one state
    // and does not hold up the update task.
    const UpdateState update = *app.update->lock();
    version_row(app, update);
    if (const auto* failed = std::get_if<update_state::Failed>(&update);
        failed && !failed->release) {
        // Only a failure without a release is shown here.
        text_in(failed->text.c_str(), kBodySize, false, kErrorRed, true);
    } else if (std::holds_alternative<update_state::UpToDate>(update)) {
        weak_text("Установлена последняя версия");
    } else if (const auto* checking = std::get_if<update_state::Checking>(&update);
               checking && checking->manual) {
        // Only a check marked manual gets the spinner; any other leaves this place empty.
        spinner(app.gui_context->get().get());
        ImGui::SameLine();
        weak_text("Проверяю…");
    }
}

}  // namespace

void settings_tab(MainApp& app) {
    section("Доступ к этому компьютеру", [&] { host_panel(app); });
    section("Зрители", [&] { viewers_section(app); });
    section("Обновления", [&] { updates_section(app); });
}

}  // namespace quorvane::ui
