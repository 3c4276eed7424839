/*
 * Draws the modal viewers dialog and sends what its buttons ask for. While the open flag is set,
 * each frame takes a fresh snapshot, draws the viewers and the blocked devices from it, and asks
 * for a later repaint. A click goes through `send_viewer_action`, which picks this process's
 * supervision or the system service by `system_host_mode` and stores the outcome for the error
 * label. The widgets keep no copy of permissions or blocks, so a change shows once a later
 * snapshot carries it.
 */
#include "desktop/ui/viewers_window.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "desktop/ui/hover_text.h"
#include "desktop/ui/main_app.h"
#include "desktop/ui/style.h"
#include "desktop/unattended/system_host_status.h"
#include "desktop/unattended/viewer_action.h"
#include "net/supervision.h"
#include "os/gui_window.h"

namespace quorvane::ui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDialogTitle = "Управление зрителями";
constexpr auto kRefresh = 350ms;
constexpr size_t kShownDeviceBytes = 12;
constexpr const char* kNeedsServiceText =
    "Для управления зрителями нужна актуальная системная служба Quorvane.";

// GUI thread only; not kept between runs.
bool viewers_open = false;
// Holds the outcome of the latest send only: a success clears it, and closing the dialog does not.
std::optional<std::string> action_error;
float list_content_height = 0;

// `wanted` starts from the snapshot in each frame, so it differs only in the frame where a box is
// toggled and one click sends one action. The action carries the whole set of permissions, not
// just the changed one.
void permission_checks(MainApp& app, const quorvane::net::Viewer& viewer) {
    quorvane::net::Permissions wanted = viewer.permissions;
    ImGui::Checkbox("Управление", &wanted.control);
    ImGui::SameLine();
    ImGui::Checkbox("Звук ПК", &wanted.audio);
    ImGui::SameLine();
    ImGui::Checkbox("Микрофон зрителя", &wanted.microphone);
    if (wanted != viewer.permissions) {
        send_viewer_action(*app.host, app.system_host_mode,
                           {quorvane::net::Action::Permissions{viewer.session, wanted}});
    }
}

void viewer_row(MainApp& app, const quorvane::net::Viewer& viewer) {
    if (ImGui::Button("Отключить")) {
        send_viewer_action(*app.host, app.system_host_mode,
                           {quorvane::net::Action::Kick{viewer.session}});
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(!viewer.device);
    if (ImGui::Button("Заблокировать")) {
        send_viewer_action(*app.host, app.system_host_mode,
                           {quorvane::net::Action::Block{viewer.session}});
    }
    ImGui::EndDisabled();
    // ImGui reports a disabled item as not hovered unless this flag is given. The test refers to
    // the last item, so it must directly follow the button.
    if (!viewer.device && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        hover_text("Зритель должен обновить приложение");
    }
}

void viewers_list(MainApp& app, const quorvane::net::Snapshot& snapshot) {
    if (snapshot.viewers.empty()) {
        weak_text("Сейчас зрителей нет.");
    } else {
        ImGui::Text("Зрителей: %zu", snapshot.viewers.size());
        for (const auto& viewer : snapshot.viewers) {
            // The rows repeat the same labels, and ImGui derives widget IDs from labels; the
            // session keeps one viewer's buttons apart from another's.
            ImGui::PushID(viewer.session.c_str());
            ImGui::Separator();
            text_in(viewer.name.c_str(), kBodySize, true);
            if (viewer.device) {
                weak_text(fmt::format("Устройство {}", short_device(*viewer.device)).c_str());
            } else {
                weak_text("Зритель использует клиент, который не передал имя компьютера.");
            }
            permission_checks(app, viewer);
            viewer_row(app, viewer);
            ImGui::PopID();
        }
    }
    const auto& blocked = snapshot.policy.blocked;
    if (blocked.empty()) {
        return;
    }
    const std::string header = fmt::format("Заблокированные устройства ({})", blocked.size());
    if (!ImGui::CollapsingHeader(header.c_str())) {
        return;
    }
    for (const std::string& device : blocked) {
        ImGui::PushID(device.c_str());
        ImGui::PushFont(os::gui_font(kBodySize, false, true));
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(short_device(device).c_str());
        ImGui::PopFont();
        ImGui::SameLine();
        if (ImGui::Button("Разблокировать")) {
            // Sends the full device string; the shortened one is for display only.
            send_viewer_action(*app.host, app.system_host_mode,
                               {quorvane::net::Action::Unblock{device}});
        }
        ImGui::PopID();
    }
}

}  // namespace

bool viewers_window_open() {
    return viewers_open;
}

void set_viewers_window_open(bool open) {
    viewers_open = open;
}

const std::optional<std::string>& viewer_action_error() {
    return action_error;
}

// Cuts by bytes, not characters, and adds no ellipsis: "0123456789abcdef" gives "0123456789ab",
// while a text of 12 bytes or fewer stays whole. The test looks at byte 12, the first one dropped;
// the bits 10 at its top mark a UTF-8 continuation byte.
std::string short_device(std::string_view device) {
    if (device.size() <= kShownDeviceBytes) {
        return std::string(device);
    }
    // A cut inside a multi-byte character keeps the whole text.
    if ((static_cast<unsigned char>(device[kShownDeviceBytes]) & 0xC0) == 0x80) {
        return std::string(device);
    }
    return std::string(device.substr(0, kShownDeviceBytes));
}

// In system host mode the viewers belong to the service, so both the list and its error come from
// the status it publishes. Without a fresh status the view is empty, and the dialog shows the text
// about the service instead of a list.
ViewersView viewers_snapshot(const host::HostState& host, bool system_host_mode) {
    if (!system_host_mode) {
        return {quorvane::net::supervision_snapshot(*host.supervision), std::nullopt};
    }
    auto status = unattended::read_fresh_system_host_status(unattended::unix_millis_now());
    if (!status) {
        return {};
    }
    return {status->supervision, status->supervision_error};
}

// Replaces the stored error on both routes. In system mode this covers only making the request; an
// error the service reports itself arrives with the snapshot.
void send_viewer_action(host::HostState& host, bool system_host_mode,
                        quorvane::net::Action action) {
    const Status sent =
        system_host_mode ? unattended::request_viewer_action(action, unattended::unix_millis_now())
                         : quorvane::net::apply_viewer_action(*host.supervision, action);
    action_error = sent ? std::nullopt : std::optional<std::string>(sent.error().full());
}

void stored_error_label() {
    if (action_error) {
        text_in(action_error->c_str(), kBodySize, false, kLightRed, true);
    }
}

void viewers_window(MainApp& app) {
    if (!viewers_open) {
        return;
    }
    const ViewersView view = viewers_snapshot(*app.host, app.system_host_mode);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float width = std::clamp(display.x - 40, 140.0f, 440.0f);
    // The floor of 80 also keeps the later `std::clamp` valid, since its upper bound must not be
    // below its lower one: a display 150 high would otherwise give 40.
    const float list_height = std::max(display.y - 110, 80.0f);
    // The flag can be set from elsewhere, but ImGui ties a popup to the ID scope that opens it, so
    // it is opened here, next to its `BeginPopupModal`.
    if (!ImGui::IsPopupOpen(kDialogTitle)) {
        ImGui::OpenPopup(kDialogTitle);
    }
    bool close = false;
    const auto context = app.gui_context->get();
    // Centred again in each frame because the height follows the contents.
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(width + 2 * ImGui::GetStyle().WindowPadding.x, 0));
    constexpr ImGuiWindowFlags kFlags =
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::BeginPopupModal(kDialogTitle, nullptr, kFlags)) {
        text_in(kDialogTitle, 17, true);
        const char* close_label = "Закрыть";
        const float close_width =
            ImGui::CalcTextSize(close_label).x + 2 * ImGui::GetStyle().FramePadding.x;
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - close_width);
        close |= ImGui::Button(close_label);
        stored_error_label();
        if (view.action_error) {
            text_in(view.action_error->c_str(), kBodySize, false, kLightRed, true);
        }
        if (view.snapshot) {
            // As tall as the list was in the previous frame, within the limits.
            ImGui::BeginChild("##viewers_list",
                              ImVec2(width, std::clamp(list_content_height, 80.0f, list_height)));
            viewers_list(app, *view.snapshot);
            // The cursor position includes the scroll offset, so scrolling does not change the
            // measured height. With a limit of 490, contents of 300 give a child 300 high in the
            // next frame, and contents of 700 give 490 and a scroll bar.
            list_content_height = ImGui::GetCursorPosY();
            ImGui::EndChild();
        } else {
            ImGui::TextUnformatted(kNeedsServiceText);
        }
        if (context && context->key_presses(os::GuiKey::Escape) > 0) {
            close = true;
        }
        // A click on the backdrop, outside the dialog.
        const ImVec2 top_left = ImGui::GetWindowPos();
        const ImVec2 size = ImGui::GetWindowSize();
        // The last argument turns off clipping to the current clip rectangle, so the window's own
        // padding counts as inside.
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
            !ImGui::IsMouseHoveringRect(top_left, ImVec2(top_left.x + size.x, top_left.y + size.y),
                                        false)) {
            close = true;
        }
        if (close) {
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    if (close) {
        // The flag must drop together with the popup, or the next frame would find the popup
        // closed and open it again.
        viewers_open = false;
    } else if (context) {
        context->request_repaint_after(kRefresh);
    }
}

}  // namespace quorvane::ui
