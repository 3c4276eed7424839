/*
 * Draws the access settings of this PC and carries out what is clicked there. A frame polls the
 * hosting mode, copies the shared host status and password, and then draws row by row, so a change
 * made in one row is seen by the rows below it. The permanent password form is open exactly while
 * `permanent_password_draft` holds a value. Actions report through `info_line` and `error_line` in
 * MainApp; the error line is drawn last, so an error from a control above shows in the same frame.
 * Service changes are started as jobs, and `service_busy` locks their controls meanwhile.
 */
#include "desktop/ui/host_panel.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <chrono>

#include <fmt/core.h>

#include "build_settings.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "desktop/service/service_files.h"
#include "desktop/ui/autostart.h"
#include "desktop/ui/field_enter.h"
#include "desktop/ui/host_mode_poll.h"
#include "desktop/ui/hover_text.h"
#include "desktop/ui/item_locator.h"
#include "desktop/ui/main_app.h"
#include "desktop/ui/service_jobs.h"
#include "desktop/ui/status_lines.h"
#include "desktop/ui/style.h"
#include "desktop/unattended/system_host_settings.h"
#include "desktop/unattended/system_host_status.h"
#include "net/one_time_password.h"
#include "net/release/release_info.h"
#include "net/servers.h"
#include "os/gui_window.h"
#include "os/linux/known_folders.h"
#include "proto/device_id.h"

namespace quorvane::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kServiceCheckPeriod = 1s;
// Above the connection line and above the separator: the lines there belong to what is above.
constexpr float kHostGap = 4;

void mono_strong(const std::string& text) {
    ImGui::PushFont(os::gui_font(22, true, true));
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopFont();
}

void password_copy_row(MainApp& app, const host::HostDisplayStatus& status,
                       const std::string& password, os::GuiContext* context) {
    constexpr ImGuiTableFlags kGrid = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit;
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 4));
    // When BeginTable returns false, EndTable must not be called, but the pushed style still has
    // to be popped.
    if (!ImGui::BeginTable("##host_grid", 3, kGrid)) {
        ImGui::PopStyleVar();
        return;
    }
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("ID");
    ImGui::TableNextColumn();
    if (status.id) {
        const std::string formatted = quorvane::proto::format_device_id(*status.id);
        mono_strong(formatted);
        ImGui::TableNextColumn();
        // ImGui hides what follows "##" but uses it for the widget's identity; without it the two
        // copy buttons of this table would share one.
        if (ImGui::Button("Копировать##id") && context != nullptr) {
            context->set_clipboard_text(strip_whitespace(formatted));
        }
    } else {
        // One line: wrapped in the narrow cell, the ellipsis would stand alone on a second one.
        text_in("получаю…", 18, false, ImGui::GetColorU32(ImGuiCol_TextDisabled));
        ImGui::TableNextColumn();
    }
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Пароль");
    ImGui::TableNextColumn();
    mono_strong(split_password(password));
    ImGui::TableNextColumn();
    if (ImGui::Button("Копировать##password") && context != nullptr) {
        context->set_clipboard_text(password);
    }
    ImGui::SameLine();
    if (ImGui::Button("Новый")) {
        *app.host->one_time_password.write() = quorvane::net::new_one_time_password();
    }
    if (ImGui::IsItemHovered()) {
        hover_text("Сменить пароль");
    }
    ImGui::EndTable();
    ImGui::PopStyleVar();
}

void connection_line(const host::HostDisplayStatus& status, os::GuiContext* context) {
    const HostingLine line = host_panel_line(status);
    if (line.spinner) {
        spinner(context);
        ImGui::SameLine();
    }
    coloured_line(line);
    locate_item("host", "connection");
}

void address_line(const MainApp& app, const host::HostDisplayStatus& status) {
    const bool online =
        std::holds_alternative<host::RegistrationState::Online>(status.registration.state);
    // The port is written out just when it differs from the default one. In system host mode the
    // window has no listening address of its own, which leads to the second branch. If the address
    // is missing because of an error, nothing is drawn here.
    if (app.lan_address && status.listen_addr) {
        const uint16_t port = status.listen_addr->port();
        const std::string address = port == quorvane::net::kDefaultHostPort
                                        ? app.lan_address->to_string()
                                        : fmt::format("{}:{}", app.lan_address->to_string(), port);
        weak_text(fmt::format("Адрес в локальной сети: {}", address).c_str());
    } else if (app.system_host_mode && online) {
        weak_text("Подключения принимает системная служба.");
    } else if (!status.listen_addr && !status.error) {
        weak_text(fmt::format("Порт {} ещё не открыт", app.host_port).c_str());
    }
}

void open_permanent_form(MainApp& app) {
    // An empty string is not the same as no value: it opens the form with an empty field. The old
    // info text goes, so that an earlier success does not stand beside the new attempt.
    app.permanent_password_draft = std::string();
    app.info_line.reset();
}

void permanent_password_block(MainApp& app) {
    const bool set = app.host->permanent_password.read()->has_value();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Постоянный пароль");
    // With the form open just the label is drawn here; permanent_password_form draws the rest. It
    // runs after this function, so a click on a button below opens the form in the same frame.
    if (app.permanent_password_draft) {
        return;
    }
    ImGui::SameLine();
    if (set) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
        ImGui::TextUnformatted("задан");
        ImGui::PopStyleColor();
        ImGui::SameLine();
        if (ImGui::Button("Изменить")) {
            open_permanent_form(app);
        }
        ImGui::SameLine();
        // The removal runs on a click alone, and the info text follows just when it succeeded;
        // otherwise apply_permanent_password has put the reason in `error_line`.
        if (ImGui::Button("Убрать") && apply_permanent_password(app, std::nullopt)) {
            app.info_line = "Постоянный пароль убран";
        }
        if (ImGui::IsItemHovered()) {
            hover_text("Останется только одноразовый пароль");
        }
    } else {
        if (ImGui::Button("Задать…")) {
            open_permanent_form(app);
        }
        locate_item("Задать…");
        if (ImGui::IsItemHovered()) {
            hover_text(
                "Чтобы подключаться, когда у компьютера никого нет, — без одноразового пароля");
        }
    }
}

void permanent_password_form(MainApp& app) {
    if (!app.permanent_password_draft) {
        return;
    }
    // Taken out for the frame; it goes back only while the form stays open.
    std::string draft = *std::exchange(app.permanent_password_draft, std::nullopt);
    bool keep_open = true;
    bool save = false;
    ImGui::SetNextItemWidth(200);
    const std::string hint = fmt::format("не короче {} символов", kMinPermanentPasswordChars);
    ImGui::InputTextWithHint("##permanent", hint.c_str(), &draft,
                             app.show_permanent_draft ? 0 : ImGuiInputTextFlags_Password);
    locate_item("permanent field");
    save |= confirmed_by_enter(*app.gui_context);
    ImGui::SameLine();
    ImGui::Checkbox("показать", &app.show_permanent_draft);
    // `|=` keeps the button drawn in the frame where Enter has already set `save`.
    save |= ImGui::Button("Сохранить");
    locate_item("Сохранить");
    ImGui::SameLine();
    const bool cancel = ImGui::Button("Отмена");
    locate_item("Отмена");
    if (cancel) {
        keep_open = false;
        app.error_line.reset();
    }
    // Cancel wins if both come in one frame. A draft that is refused or cannot be applied leaves
    // `keep_open` true, so the typed text stays in the form for another try.
    if (save && keep_open) {
        auto checked = checked_permanent_draft(draft);
        if (!checked) {
            app.error_line = checked.error().full();
        } else if (apply_permanent_password(app, *checked)) {
            keep_open = false;
            app.info_line = "Сохранено. Подключаться можно и этим паролем, и одноразовым.";
        }
    }
    if (keep_open) {
        app.permanent_password_draft = std::move(draft);
    }
}

void autostart_checkbox(MainApp& app) {
    // The checkbox works on a copy. `app.autostart` follows after the system entry has really
    // changed, so after a failure the box falls back to its former state.
    bool wanted = app.autostart;
    if (!ImGui::Checkbox("Запускать вместе с системой (сразу в трее)", &wanted)) {
        return;
    }
    auto program = os::own_program_path();
    if (!program) {
        app.error_line = program.error().full();
        return;
    }
    auto entry = autostart_file();
    Status changed = entry ? set_autostart(*entry, *program, wanted)
                           : Status(fail(Error(fmt::format("не удалось изменить автозапуск: {}",
                                                           entry.error().full()))));
    if (changed) {
        app.autostart = wanted;
    } else {
        app.error_line = changed.error().full();
    }
}

void take_service_result(MainApp& app) {
    // The exchange empties the slot, so a result is delivered once, whether here or by the poll.
    // The lock ends with this initializer, before the delivery. Here it happens in each frame of
    // this panel, without waiting for the poll's next period.
    if (auto result = std::exchange(*app.service_result->lock(), std::nullopt)) {
        deliver_service_result(*result, app.error_line, app.info_line);
    }
}

bool system_host_older(const std::string& version) {
    return quorvane::net::release::parse_version(build::kVersion) >
           quorvane::net::release::parse_version(version);
}

void service_controls(MainApp& app) {
    const bool busy = app.service_busy->load();
    const auto now = system_monotonic_clock().now();
    // The check is limited to once a period because it would otherwise run in every frame. It is
    // skipped during a job, so it does not overwrite the state the checkbox below has just
    // assumed.
    if (!busy && now - app.service_checked_at > kServiceCheckPeriod) {
        app.input_service_installed = service::service_installed();
        app.service_checked_at = now;
    }
    bool input_service = app.input_service_installed;
    ImGui::BeginDisabled(busy);
    if (ImGui::Checkbox("Служба ввода: экран входа, экран блокировки и Ctrl+Alt+Del",
                        &input_service)) {
        // Shows the wanted state at once; the first check after the job replaces it with what is
        // really installed.
        app.input_service_installed = input_service;
        start_input_service_job(app, input_service);
    }
    ImGui::EndDisabled();

    const auto own = unattended::load_own_system_host_settings();
    // Without system host settings this button updates the service; with them the button further
    // down does it through the system host job.
    if (app.input_service_installed && !own) {
        ImGui::BeginDisabled(busy);
        if (ImGui::Button("Обновить системную службу##input")) {
            start_service_update_job(app);
        }
        ImGui::EndDisabled();
    }

    const bool permanent_set = app.host->permanent_password.read()->has_value();
    bool system_host = own.has_value();
    // Turning this on needs a permanent password, but turning it off does not: when the settings
    // exist the box stays usable either way. apply_permanent_password guards the other side by
    // refusing to remove the password while those settings exist.
    ImGui::BeginDisabled(busy || !(own || permanent_set));
    if (ImGui::Checkbox("Доступ до входа в систему и после перезагрузки", &system_host)) {
        if (system_host) {
            start_system_host_job(app);
        } else {
            // Switching off uses the same job as unticking the input service above.
            start_input_service_job(app, false);
        }
    }
    ImGui::EndDisabled();
    if (!own) {
        if (!permanent_set) {
            weak_text("Для доступа после перезагрузки сначала задайте постоянный пароль.");
        }
        return;
    }
    weak_text("Системный хост сохраняет этот ID и работает даже без открытого окна Quorvane.");
    bool older = false;
    // Without a readable status `older` stays false, so the update hint below is not shown on a
    // guess.
    if (auto status = unattended::read_system_host_status()) {
        weak_text(fmt::format("Версия системного хоста: {}", status->version).c_str());
        older = system_host_older(status->version);
    } else {
        text_in("Системный хост ещё не готов. Приём подключений не подтверждён.", kBodySize, false,
                kErrorRed, true);
    }
    ImGui::BeginDisabled(busy);
    // The label tells a running service from a stopped one; both start the same job.
    const char* label =
        service::service_running() ? "Обновить системную службу" : "Запустить системную службу";
    if (ImGui::Button(label)) {
        start_system_host_job(app);
    }
    ImGui::EndDisabled();
    // ImGui reports a disabled item as not hovered unless this flag is given, and the explanation
    // should show during a job too.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        hover_text("Система запросит пароль администратора");
    }
    if (older) {
        weak_text(
            "Служба обновляется вместе с приложением. Если запрос системы был отменён, повторите "
            "обновление кнопкой выше.");
    }
}

}  // namespace

Result<std::string> checked_permanent_draft(std::string_view draft) {
    std::string stripped = strip_whitespace(draft);
    // Characters are counted, not bytes, and after the white space is gone: eight Cyrillic letters
    // pass although they take 16 bytes, while "1234 567" leaves 7 and is refused. The message
    // spells out the number, so it has to change together with the constant.
    if (utf8_char_count(stripped) < kMinPermanentPasswordChars) {
        return fail("Пароль должен быть не короче 8 символов");
    }
    return stripped;
}

std::string wrong_password_text(std::string_view peer, uint64_t seconds) {
    // Whole minutes, rounded down: 59 seconds gives "только что", 60 and 119 both give 1 minute,
    // 120 gives 2.
    const std::string when =
        seconds < 60 ? std::string("только что") : fmt::format("{} мин назад", seconds / 60);
    return fmt::format("Попытка входа с неверным паролем: {}, {}", peer, when);
}

bool apply_permanent_password(MainApp& app, std::optional<std::string_view> text) {
    // The system host must not lose its permanent password, so removal is refused as long as its
    // settings exist. Setting a new text is not affected.
    if (!text && unattended::load_own_system_host_settings()) {
        app.error_line =
            "Сначала отключите доступ до входа в систему, затем удалите постоянный пароль.";
        return false;
    }
    auto settings = app.config->lock();
    // The settings come first: if they refuse the change, the running host keeps its old password
    // and the two do not drift apart.
    if (auto set = config::set_permanent_password(*settings, text); !set) {
        app.error_line = set.error().full();
        return false;
    }
    *app.host->permanent_password.write() =
        text ? std::optional<std::string>(strip_whitespace(*text)) : std::nullopt;
    // Success also clears an older error, such as a refused draft from an earlier try.
    app.error_line.reset();
    return true;
}

void host_panel(MainApp& app) {
    poll_host_mode(app);
    const host::HostDisplayStatus status = host::clone_host_status(*app.host->status.lock());
    const std::string password = app.host->one_time_password.copy();
    const auto context = app.gui_context->get();
    if (status.id) {
        show_id_in_tray_tooltip(*status.id);
    }
    password_copy_row(app, status, password, context.get());
    locate_item("host", "grid");
    gap_after_item(kHostGap);
    connection_line(status, context.get());
    // `status.wrong_password` is dereferenced without a check of its own; that relies on
    // recent_wrong_password giving a value just when an attempt is recorded in this same snapshot.
    if (const auto seconds = recent_wrong_password(status, system_monotonic_clock().now())) {
        text_in(wrong_password_text(status.wrong_password->label, *seconds).c_str(), kBodySize,
                false, kErrorRed, true);
    }
    address_line(app, status);
    locate_item("host", "above separator");
    gap_after_item(kHostGap);
    ImGui::Separator();
    locate_item("host", "separator");
    permanent_password_block(app);
    permanent_password_form(app);
    // Drawn before the service result is taken, so an info text delivered below appears in the
    // next frame.
    if (app.info_line) {
        text_in(app.info_line->c_str(), kBodySize, false, kInfoGreen, true);
    }
    autostart_checkbox(app);
    take_service_result(app);
    service_controls(app);
    if (app.error_line) {
        text_in(app.error_line->c_str(), kBodySize, false, kErrorRed, true);
    }
}

}  // namespace quorvane::ui
