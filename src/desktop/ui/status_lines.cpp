/*
 * Turns the host's status into the short coloured lines of the window and draws them. The home and
 * host panel versions word things differently but test in the same order, and the first match
 * wins: an error, then viewers, then the registration with the server. Nothing is kept between
 * calls, so a line is as fresh as the status passed in.
 */
#include "desktop/ui/status_lines.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "desktop/tray/tray.h"
#include "desktop/ui/hover_text.h"
#include "desktop/ui/item_locator.h"
#include "desktop/ui/style.h"
#include "proto/device_id.h"

namespace quorvane::ui {
namespace {

constexpr uint64_t kWrongPasswordShownSeconds = 600;

// The weak colour comes from the current ImGui style, so this needs a live ImGui context; the
// other looks are fixed colours.
ImU32 colour_of(HostingLine::Look look) {
    switch (look) {
        case HostingLine::Look::Red:
            return kErrorRed;
        case HostingLine::Look::Accent:
            return kAccent;
        case HostingLine::Look::Green:
            return kInfoGreen;
        case HostingLine::Look::Weak:
            break;
    }
    return ImGui::GetColorU32(ImGuiCol_TextDisabled);
}

}  // namespace

HostingLine home_hosting_line(const host::HostDisplayStatus& status) {
    using Look = HostingLine::Look;
    // An error hides everything below it, running sessions included.
    if (status.error) {
        return {*status.error, Look::Red};
    }
    if (status.viewer_labels) {
        return {"Идёт удалённый сеанс", Look::Accent, *status.viewer_labels};
    }
    const auto& state = status.registration.state;
    if (const auto* online = std::get_if<host::RegistrationState::Online>(&state)) {
        return {"● Готов к подключению", Look::Accent,
                online->via_tcp ? "Связь с сервером по TCP" : "Связь с сервером по UDP"};
    }
    if (const auto* offline = std::get_if<host::RegistrationState::Offline>(&state)) {
        return {"Нет связи с сервером", Look::Red, offline->text};
    }
    // Neither online nor offline: the registration is still under way.
    return {"Соединяюсь с сервером…", Look::Weak};
}

HostingLine host_panel_line(const host::HostDisplayStatus& status) {
    using Look = HostingLine::Look;
    if (status.error) {
        return {*status.error, Look::Red};
    }
    if (status.viewer_labels) {
        // Labels mean that someone is watching, so a count of 0 beside them is shown as 1.
        return {fmt::format("● Зрителей: {}", std::max<size_t>(status.viewer_count, 1)),
                Look::Green, *status.viewer_labels};
    }
    const auto& state = status.registration.state;
    if (const auto* online = std::get_if<host::RegistrationState::Online>(&state)) {
        HostingLine line{"Ожидание подключения. Сообщите ID и пароль тому, кто будет подключаться.",
                         Look::Weak};
        if (online->via_tcp) {
            line.second =
                "В этой сети закрыт UDP — связь идёт через сервер по TCP, задержка чуть выше.";
        }
        return line;
    }
    if (const auto* offline = std::get_if<host::RegistrationState::Offline>(&state)) {
        return {"Нет связи с сервером ID — подключиться можно только по адресу в сети.", Look::Red,
                offline->text};
    }
    HostingLine line{"Соединяюсь с сервером ID…", Look::Weak};
    // `coloured_line` does not draw the spinner; the flag is for the caller to act on.
    line.spinner = true;
    return line;
}

std::optional<uint64_t> recent_wrong_password(const host::HostDisplayStatus& status,
                                              MonotonicInstant now) {
    if (!status.wrong_password) {
        return std::nullopt;
    }
    const auto at = status.wrong_password->at;
    // A `now` that is not later than the attempt gives 0, so the unsigned value cannot wrap.
    const uint64_t seconds =
        now > at ? static_cast<uint64_t>(
                       std::chrono::duration_cast<std::chrono::seconds>(now - at).count())
                 : 0;
    // An attempt 599 seconds old is still returned, one of 600 seconds is not.
    if (seconds >= kWrongPasswordShownSeconds) {
        return std::nullopt;
    }
    return seconds;
}

void coloured_line(const HostingLine& line) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour_of(line.look));
    // Zero wraps at the right edge of the window's content.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(line.text.c_str());
    locate_item("status line", line.text);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    // Asks about the last item drawn, so it has to come before the second line, which would take
    // that place.
    if (!line.hover.empty() && ImGui::IsItemHovered()) {
        hover_text(line.hover);
    }
    if (!line.second.empty()) {
        weak_text(line.second.c_str());
    }
}

void show_id_in_tray_tooltip(uint64_t id) {
    tray::set_tray_tooltip(fmt::format("Quorvane — ID {}", quorvane::proto::format_device_id(id)));
}

}  // namespace quorvane::ui
