// The update box: drawn from a copy of the shared state, its buttons start the tasks of
// update_tasks.h.
#include "desktop/ui/update_panel.h"
#include "desktop/ui/hover_text.h"
#include "desktop/ui/item_locator.h"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "common/log.h"
#include "desktop/ui/main_app.h"
#include "desktop/ui/style.h"

namespace quorvane::ui {

namespace {

constexpr ImU32 kBoxFill = rgb(34, 58, 92);
constexpr float kBoxMargin = 10;
// The side of the box's square "×" button.
constexpr float kCloseSide = 24;

// Dereferences app.runtime, so callers test it for null first.
UpdateContext update_context(const MainApp& app) {
    UpdateContext context;
    context.runtime = app.runtime->executor();
    context.update = app.update;
    context.repaint = app.repaint;
    return context;
}

// The settings stay locked until the function returns, so the update state's lock is taken while
// the settings' lock is held. Code that needs both must keep this order. A failed save is logged,
// and the version still counts as dismissed in memory.
void dismiss(MainApp& app, const ReleaseInfo& release) {
    auto settings = app.config->lock();
    settings->update_dismissed = release.version;
    if (auto saved = config::save_config(*settings); !saved) {
        log_warn("quorvane::ui::update_panel", "{}", saved.error().full());
    }
    *app.update->lock() = update_state::Idle{};
}

void update_banner_actions(MainApp& app, const ReleaseInfo& release) {
    if (ImGui::Button(app.update_notes_open ? "Скрыть" : "Что нового")) {
        app.update_notes_open = !app.update_notes_open;
    }
    ImGui::SameLine();
    // The button is drawn before the runtime is tested, so without a runtime it still shows and a
    // click does nothing.
    if (ImGui::Button("Обновить") && app.runtime != nullptr) {
        start_update_download(update_context(app), release);
    }
    locate_item("update", "Обновить");
}

// Draws from `state`, a copy, so a click that changes the shared state takes effect in the next
// frame and the branches below still see the old one. `width` is the room inside the margins.
void box_contents(MainApp& app, const UpdateState& state, const ReleaseInfo& release, float width) {
    const std::string headline =
        release.title.empty() ? fmt::format("Вышла версия {}", release.version) : release.title;
    const bool available = std::holds_alternative<update_state::Available>(state);
    text_in(headline.c_str(), 15, true);
    if (available) {
        // The offset counts from the left edge of the enclosing group, so the button ends at the
        // right margin: with a width of 380 it spans 356 to 380.
        ImGui::SameLine(width - kCloseSide);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {0, 0});
        const bool close = ImGui::Button("×", {kCloseSide, kCloseSide});
        ImGui::PopStyleVar();
        if (close) {
            dismiss(app, release);
        }
        locate_item("update", "×");
        // Refers to the last item drawn, so no other item may come between the button and this
        // test.
        if (ImGui::IsItemHovered()) {
            hover_text("Скрыть до следующей версии");
        }
    }
    ImGui::TextUnformatted(fmt::format("версия {}", release.version).c_str());
    if (app.update_notes_open) {
        for (const std::string& line : release_note_lines(release.notes)) {
            ImGui::TextUnformatted(line.c_str());
        }
    }
    if (available) {
        update_banner_actions(app, release);
    } else if (const auto* downloading = std::get_if<update_state::Downloading>(&state)) {
        const uint64_t size = release.file.size;
        // The divisor is kept at 1 or more for a release of size 0. With 1572864 of 2097152 bytes
        // received this gives 75, the text shows 2.0 МБ, and the fraction below is 0.75.
        const uint64_t percent = downloading->received * 100 / std::max<uint64_t>(size, 1);
        ImGui::TextUnformatted(fmt::format("Скачивается: {}% из {:.1f} МБ", percent,
                                           static_cast<double>(size) / 1048576.0)
                                   .c_str());
        const float fraction = size == 0
                                   ? 1.0f
                                   : std::min(1.0f, static_cast<float>(downloading->received) /
                                                        static_cast<float>(size));
        // The empty overlay suppresses ImGui's own percentage, which the line above already shows.
        ImGui::ProgressBar(fraction, {width, 0}, "");
    } else if (const auto* ready = std::get_if<update_state::Ready>(&state)) {
        ImGui::TextWrapped(
            "Скачано и проверено. Quorvane закроется и откроется уже новой версией.");
        if (ImGui::Button("Перезапустить и обновить") && app.runtime != nullptr) {
            start_restart_into_update(update_context(app), release, ready->path);
        }
        locate_item("update", "Перезапустить и обновить");
    } else if (std::holds_alternative<update_state::Verifying>(state)) {
        spinner(app.gui_context->get().get());
        ImGui::SameLine();
        ImGui::TextUnformatted("Сверяю скачанное с подписанным списком версий…");
        locate_item("update", "Сверяю");
    } else if (const auto* failed = std::get_if<update_state::Failed>(&state)) {
        ImGui::PushStyleColor(ImGuiCol_Text, kErrorRed);
        // The text goes through "%s" because TextWrapped takes a format, and an error message may
        // contain a percent sign.
        ImGui::TextWrapped("%s", failed->text.c_str());
        ImGui::PopStyleColor();
        // A failed check carries no release and draws no box, so here a download or a restart has
        // failed. Both are retried from the download.
        if (ImGui::Button("Повторить") && app.runtime != nullptr) {
            start_update_download(update_context(app), release);
        }
        locate_item("update", "Повторить");
    }
}

}  // namespace

void update_banner(MainApp& app) {
    // The lock is released at the end of this statement. Holding it while drawing would block the
    // tasks, and the buttons' handlers lock the same state again.
    const UpdateState state = *app.update->lock();
    const std::string dismissed = app.config ? app.config->lock()->update_dismissed : "";
    const auto release = update_box_release(state, dismissed);
    if (!release) {
        return;
    }
    const float width = ImGui::GetContentRegionAvail().x;
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // The box's height is known only after its contents are laid out, so they are drawn first into
    // channel 1 and the fill afterwards into channel 0, which the merge puts underneath.
    painter->ChannelsSplit(2);
    painter->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos({start.x + kBoxMargin, start.y + kBoxMargin});
    // The group turns the contents into one item, from which GetItemRectMax below reads their
    // bottom edge.
    ImGui::BeginGroup();
    // The wrap position is in window coordinates, hence the cursor's x, which already includes the
    // left margin.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * kBoxMargin);
    box_contents(app, state, *release, width - 2 * kBoxMargin);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const ImVec2 end{start.x + width, ImGui::GetItemRectMax().y + kBoxMargin};
    painter->ChannelsSetCurrent(0);
    painter->AddRectFilled(start, end, kBoxFill, 8.0f);
    painter->ChannelsMerge();
    ImGui::SetCursorScreenPos({start.x, end.y});
    // An item of no height registers the box's extent with the layout and gives gap_after_item an
    // item to measure from.
    ImGui::Dummy({width, 0});
    gap_after_item(10);
}

}  // namespace quorvane::ui
