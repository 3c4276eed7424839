/*
 * Draws one frame of the home panel from top to bottom. The frame starts by polling who hosts this
 * PC, then copies the host status, the one-time password and the GUI context, so the rows below
 * work on one snapshot without holding a lock. Input goes straight into MainApp fields, which
 * carry it to the next frame. The connect button or Enter in either field calls launch_session
 * once the form is ready, and the state in app.session decides both whether another launch may
 * start and which line stands under the button.
 */
#include "desktop/ui/home_panel.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <chrono>
#include <cmath>
#include <string>

#include <fmt/core.h>

#include "common/log.h"
#include "common/white_space.h"
#include "desktop/dispatcher.h"
#include "desktop/ui/field_enter.h"
#include "desktop/ui/host_mode_poll.h"
#include "desktop/ui/hover_text.h"
#include "desktop/ui/icons.h"
#include "desktop/ui/item_locator.h"
#include "desktop/ui/main_app.h"
#include "desktop/ui/session_launch.h"
#include "desktop/ui/status_lines.h"
#include "desktop/ui/style.h"
#include "desktop/ui/wake_panel.h"
#include "net/one_time_password.h"
#include "os/gui_window.h"
#include "proto/device_id.h"

namespace quorvane::ui {
namespace {

constexpr std::string_view kLogTarget = "quorvane::ui";
constexpr float kFieldHeight = 38;
constexpr float kConnectHeight = 42;
constexpr ImU32 kConnectText = rgb(8, 37, 36);

void caption(const char* text) {
    text_in(text, kSmallSize, false, kMuted);
}

// A one-line label in `size`, cut with an ellipsis to the room left, the whole text on hover.
void single_line(const std::string& text, float size, bool strong) {
    ImGui::PushFont(os::gui_font(size, strong));
    const float room = ImGui::GetContentRegionAvail().x;
    std::string shown = text;
    if (ImGui::CalcTextSize(shown.c_str()).x > room) {
        // The ellipsis is measured together with the text, so the two fit as one. In a room
        // narrower than the ellipsis itself the text runs empty, the loop ends and just the
        // ellipsis is drawn.
        while (!shown.empty() && ImGui::CalcTextSize((shown + "…").c_str()).x > room) {
            do {
                shown.pop_back();
            } while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80);
            // A lead byte (0xC0 and up) left without its continuation bytes must go too, or the
            // label would end in broken UTF-8. For "Я", bytes D0 AF, the loop pops AF and stops at
            // D0, which is popped here.
            if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) {
                shown.pop_back();
            }
        }
        shown += "…";
    }
    ImGui::TextUnformatted(shown.c_str());
    ImGui::PopFont();
    // Popping the font adds no item, so this still asks about the label, and the hover is drawn in
    // the surrounding font instead of the label's.
    if (ImGui::IsItemHovered()) {
        hover_text(text);
    }
}

void id_display(const host::HostDisplayStatus& status, os::GuiContext* context) {
    if (!status.id) {
        text_in("Получаю ID…", 23, true);
        return;
    }
    const std::string formatted = quorvane::proto::format_device_id(*status.id);
    text_in(formatted.c_str(), 23, true);
    show_id_in_tray_tooltip(*status.id);
    ImGui::SameLine();
    // The button comes first in the condition, so it is drawn even without a context; a click then
    // does nothing.
    if (icon_button(IconKind::Copy, false, "Копировать ID") && context != nullptr) {
        context->set_clipboard_text(strip_whitespace(formatted));
    }
}

void one_time_password_row(MainApp& app, const std::string& password, os::GuiContext* context) {
    // The mask is a fixed text, independent of the password. Copying below takes `password`
    // itself, so it works while masked and carries no grouping.
    const std::string shown = app.show_one_time_password ? split_password(password) : "••• •••";
    ImGui::PushFont(os::gui_font(22, false, true));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(shown.c_str());
    ImGui::PopFont();
    ImGui::SameLine();
    if (icon_button(IconKind::Eye, app.show_one_time_password,
                    "Показать / скрыть временный пароль")) {
        app.show_one_time_password = !app.show_one_time_password;
    }
    locate_item("eye");
    ImGui::SameLine();
    if (icon_button(IconKind::Copy, false, "Копировать пароль") && context != nullptr) {
        context->set_clipboard_text(password);
    }
    ImGui::SameLine();
    // `password` is a copy made before drawing, so the new password shows from the next frame on.
    if (icon_button(IconKind::Renew, false, "Новый временный пароль")) {
        *app.host->one_time_password.write() = quorvane::net::new_one_time_password();
    }
}

void status_block(const MainApp& app, const host::HostDisplayStatus& status) {
    const HostingLine hosting = home_hosting_line(status);
    coloured_line(hosting);
    if (recent_wrong_password(status, system_monotonic_clock().now())) {
        text_in("Попытка входа с неверным паролем", kBodySize, false, kErrorRed);
    }
    if (app.service_busy->load()) {
        weak_text("Проверяю и обновляю системную службу…");
    }
    if (app.error_line) {
        text_in(app.error_line->c_str(), kBodySize, false, kErrorRed, true);
    }
    if (app.info_line) {
        text_in(app.info_line->c_str(), kBodySize, false, kInfoGreen, true);
    }
}

// A single-line field `kFieldHeight` high; true when Enter confirmed it in this frame.
bool field(const MainApp& app, const char* id, const char* hint, std::string& text, float width,
           bool masked) {
    ImGui::SetNextItemWidth(width);
    // A framed field is as high as its font plus the vertical padding twice, so each side gets
    // half of what the font leaves: with a 14-pixel font, (38 - 14) / 2 = 12.
    ImGui::PushStyleVar(
        ImGuiStyleVar_FramePadding,
        ImVec2(ImGui::GetStyle().FramePadding.x, (kFieldHeight - ImGui::GetFontSize()) / 2));
    ImGui::InputTextWithHint(id, hint, &text, masked ? ImGuiInputTextFlags_Password : 0);
    ImGui::PopStyleVar();
    return confirmed_by_enter(*app.gui_context);
}

void remember_password_checkbox(MainApp& app) {
    const bool changed = ImGui::Checkbox("Запомнить пароль", &app.remember_password);
    locate_item("Запомнить пароль");
    if (!changed) {
        return;
    }
    // The lock is held through the save, so no other holder can change the settings while they are
    // written. A failed save is just logged: the new choice still holds in memory.
    auto settings = app.config->lock();
    settings->remember_password = app.remember_password;
    if (auto saved = config::save_config(*settings); !saved) {
        log_warn(kLogTarget, "{}", saved.error().full());
    }
}

void session_line(const SessionLaunchState& state, os::GuiContext* context) {
    if (std::holds_alternative<session_launch::Starting>(state)) {
        spinner(context);
        ImGui::SameLine();
        ImGui::TextUnformatted("Подключение…");
    } else if (const auto* open = std::get_if<session_launch::Open>(&state)) {
        text_in("Сеанс открыт", kBodySize, false, kAccent);
        if (ImGui::IsItemHovered()) {
            hover_text(open->text);
        }
    } else if (const auto* failed = std::get_if<session_launch::Failed>(&state)) {
        text_in(failed->text.c_str(), kBodySize, false, kErrorRed, true);
    }
}

}  // namespace

bool connect_button(ImVec2 size, bool enabled) {
    return styled_button(StyledButton{.text = "Подключиться",
                                      .size = kBodySize,
                                      .strong = true,
                                      .text_colour = kConnectText,
                                      .fill = kAccent,
                                      .outline = false,
                                      .min_size = size,
                                      .enabled = enabled});
}

void home_panel(MainApp& app) {
    poll_host_mode(app);
    const host::HostDisplayStatus status = host::clone_host_status(*app.host->status.lock());
    const std::string password = app.host->one_time_password.copy();
    const auto context = app.gui_context->get();

    caption("Этот компьютер");
    single_line(dispatch::this_computer_name(), 20, true);
    gap_after_item(8);
    caption("Ваш ID");
    id_display(status, context.get());
    gap_after_item(4);
    caption("Временный пароль");
    one_time_password_row(app, password, context.get());
    status_block(app, status);

    gap_after_item(12);
    ImGui::Separator();
    gap_after_item(12);

    // Read once here, so the button and the Enter check below agree for the whole frame.
    const bool starting = is_starting(*app.session->lock());
    text_in("Новое подключение", 16, true);
    gap_after_item(4);
    caption("ID или адрес");
    const std::string target_before = app.target_text;
    bool entered = field(app, "##target", "123 456 789", app.target_text,
                         ImGui::GetContentRegionAvail().x, false);
    // Each edit of the target replaces the password with the one stored for this server and
    // target, or empties it, so a password typed for one computer does not stay for another. This
    // runs before the password field is drawn, which therefore shows the new value in the same
    // frame.
    if (app.target_text != target_before) {
        auto settings = app.config->lock();
        app.password_text =
            config::load_credential(*settings, app.server_text, app.target_text).value_or("");
    }
    caption("Пароль");
    if (std::exchange(app.focus_password, false)) {
        // The toolkit moves the focus in the next frame and lets the field take keys from the
        // frame after: both are drawn now, not with the first key, which would be lost.
        ImGui::SetKeyboardFocusHere();
        if (context) {
            context->request_repaint();
        }
    }
    // `|=` calls field() even when the target field was already confirmed; a short-circuiting `||`
    // would leave the password field undrawn in that frame.
    entered |= field(app, "##password", "Пароль компьютера", app.password_text,
                     ImGui::GetContentRegionAvail().x - 42, !app.show_connect_password);
    ImGui::SameLine();
    if (icon_button(IconKind::Eye, app.show_connect_password, "Показать / скрыть пароль")) {
        app.show_connect_password = !app.show_connect_password;
    }
    remember_password_checkbox(app);

    const bool ready = !starting && !trim_white_space(app.target_text).empty() &&
                       !trim_white_space(app.password_text).empty();
    const bool clicked =
        connect_button(ImVec2(ImGui::GetContentRegionAvail().x, kConnectHeight), ready);
    // `ready` is tested again because Enter does not pass through the button, which is merely
    // disabled while the form is incomplete or a session is starting.
    if (ready && (clicked || entered)) {
        launch_session(app);
    }
    // Read anew after the launch, so a state that launch_session has already set shows in this
    // frame.
    const SessionLaunchState session = *app.session->lock();
    session_line(session, context.get());

    if (!trim_white_space(app.target_text).empty()) {
        show_wake_panel(app, app.server_text, app.target_text);
    }
}

}  // namespace quorvane::ui
