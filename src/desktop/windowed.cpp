#include "desktop/windowed.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/log.h"
#include "common/runtime/stop_signal.h"
#include "common/runtime/task.h"
#include "desktop/host/host_services.h"
#include "desktop/service/service_files.h"
#include "desktop/thumbnails/thumbnail_store.h"
#include "desktop/tray/tray.h"
#include "desktop/ui/autostart.h"
#include "desktop/ui/computer_list.h"
#include "desktop/ui/in_process_host.h"
#include "desktop/ui/main_app.h"
#include "desktop/ui/main_window.h"
#include "desktop/ui/service_jobs.h"
#include "desktop/ui/session_launch.h"
#include "desktop/ui/update_panel.h"
#include "desktop/ui/wake_panel.h"
#include "desktop/unattended/system_host_settings.h"
#include "net/device_key.h"
#include "net/local_address.h"
#include "net/one_time_password.h"
#include "net/process_supervision.h"
#include "os/linux/known_folders.h"

namespace quorvane::windowed {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "quorvane::ui";
constexpr std::string_view kHostPanelLogTarget = "quorvane::ui::host_panel";
constexpr auto kFirstHousekeepingAge = 2s;
// At least the cards the window shows at once at its first size, in either view (two rows of
// cards, five rows of the list); the others' pictures are read when they come into view.
constexpr size_t kThumbnailsReadAhead = 8;
// How long the tasks and the blocking work get to end once the window has closed.
constexpr auto kShutdownLimit = 2s;

// Takes over the device key and the permanent password of this user's system host, so that
// both hosts answer as the same PC; fills the host's ID and permanent password; gives the
// host's device key.
Result<quorvane::net::DeviceKey> adopt_settings(config::Config& settings, host::HostState& host,
                                                const std::string& server) {
    if (auto system = unattended::load_own_system_host_settings()) {
        if (auto key = decode_hex(system->key); key && *key != settings.key) {
            if (!quorvane::net::DeviceKey::from_pkcs8(*key)) {
                return fail("повреждён ключ устройства");
            }
            settings.key = std::move(*key);
            QV_TRY(config::save_config(settings));
        }
        if (!config::unprotect_permanent_password(settings.permanent_password) &&
            !system->permanent.empty()) {
            QV_TRY(config::set_permanent_password(settings, system->permanent));
        }
    }
    if (settings.id && config::same_server(settings.id_server, server)) {
        host.status.lock()->id = settings.id;
    }
    *host.permanent_password.write() =
        config::unprotect_permanent_password(settings.permanent_password);
    auto key = quorvane::net::DeviceKey::from_pkcs8(settings.key);
    if (!key) {
        return fail("повреждён ключ устройства");
    }
    return std::move(*key);
}

bool system_host_serves() {
    return unattended::load_own_system_host_settings().has_value() && service::service_running();
}

std::filesystem::path user_data_folder() {
    if (auto folder = os::user_config_folder()) {
        return *folder;
    }
    return std::filesystem::temp_directory_path() / "quorvane";
}

bool autostart_is_ours() {
    auto entry = ui::autostart_file();
    auto program = os::own_program_path();
    return entry && program && ui::autostart_enabled(*entry, *program);
}

// What a stop signal reaches before the window, and its application, exist.
struct WindowStop {
    std::shared_ptr<std::atomic<bool>> asked = std::make_shared<std::atomic<bool>>(false);
    ui::SharedGuiContext gui_context = std::make_shared<ui::GuiContextCell>();
};

// At the first stop signal, or the tray's "Выход": the window is woken to close as it does
// when the program ends (its first frame closes it when the stop came before it), and its
// host's viewers are told as the window goes. A signal is passed on to the viewer windows
// started from this one; "Выход" leaves them open, as closing the window does.
asio::awaitable<void> close_window_on_stop_signal(WindowStop stop) {
    const int number = co_await wait_for_stop_signal();
    if (number == 0) {
        co_return;
    }
    if (number != kStopAsked) {
        ui::pass_signal_to_sessions(number);
    }
    stop.asked->store(true);
    stop.gui_context->request_repaint();
}

// The application's state and its background work: the in-process host, presence, the
// update check, the wake panel and the saved computers' thumbnails, read ahead of the window.
Result<std::unique_ptr<ui::MainApp>> prepare_main_app(Runtime& runtime,
                                                      const WindowedOptions& options,
                                                      config::Config settings,
                                                      const WindowStop& stop) {
    auto app = std::make_unique<ui::MainApp>();
    app->stop_asked = stop.asked;
    app->gui_context = stop.gui_context;
    app->config = std::make_shared<config::SharedConfig>(std::move(settings));
    app->host = host::create_host_state(quorvane::net::new_one_time_password(),
                                        ui::request_repaint_notifier(app->gui_context),
                                        quorvane::net::process_supervision(), options.capture);
    auto key = [&] {
        auto locked = app->config->lock();
        return adopt_settings(*locked, *app->host, options.server);
    }();
    if (!key) {
        return fail(std::move(key).error());
    }

    app->runtime = &runtime;
    app->host_services = host::system_host_services();
    app->host_server = options.server;
    app->server_text = options.server;
    app->host_port = options.port;
    app->system_host_mode = system_host_serves();
    tray::system_host_active() = app->system_host_mode;
    app->host->system_host_ready = app->system_host_mode;
    if (!app->system_host_mode) {
        auto hosting =
            ui::start_in_process_host(runtime, options.port, app->host, app->host_services,
                                      options.server, app->config, std::move(*key));
        if (hosting) {
            app->host_endpoint = std::move(hosting->endpoint);
            app->listener_tasks.push_back(std::move(hosting->listener));
            app->registration_task = std::move(hosting->registration);
        } else {
            log_error(kHostPanelLogTarget, "{}", hosting.error().full());
            app->host->status.lock()->error = ui::port_taken_text(options.port);
        }
    }
    if (auto lan = quorvane::net::local_ipv4()) {
        app->lan_address = asio::ip::address(*lan);
    }
    const auto now = system_monotonic_clock().now();
    app->host_mode_checked_at = now - kFirstHousekeepingAge;
    app->service_checked_at = now;
    app->autostart = autostart_is_ours();
    app->input_service_installed = service::service_installed();
    ui::start_startup_service_sync(app->host, app->service_busy, app->service_result);

    app->repaint = ui::presence_repaint_notifier_ref(app->gui_context);
    app->presence = std::make_shared<
        Guarded<std::unordered_map<std::string, quorvane::net::rendezvous::PresenceState>>>();
    auto [presence_sender, presence_receiver] =
        make_watch(quorvane::net::rendezvous::PresenceTargets{});
    app->presence_link = std::make_shared<WatchSender<quorvane::net::rendezvous::PresenceTargets>>(
        std::move(presence_sender));
    app->presence_task = runtime.spawn(quorvane::net::rendezvous::run_presence_monitor(
        std::move(presence_receiver), app->presence, app->repaint));
    std::vector<std::string> thumbnails;
    {
        auto locked = app->config->lock();
        app->remember_password = locked->remember_password;
        app->list_view = locked->devices_view;
        app->thumbnail_base = user_data_folder();
        // The first cards in the order the computers tab shows them.
        const auto ordered = ui::ordered_computers(locked->devices);
        for (size_t at = 0; at < std::min(ordered.size(), kThumbnailsReadAhead); ++at) {
            const config::SavedComputer& computer = ordered[at];
            thumbnails.push_back(
                thumbnails::thumbnail_path(app->thumbnail_base, app->server_text, computer.address)
                    .string());
        }
    }
    runtime
        .spawn(
            ui::update_check_loop(app->update, app->repaint, app->config, app->announced_version))
        .detach();

    app->wake = ui::make_wake_panel(app->thumbnail_base);
    app->textures = ui::read_thumbnails_ahead(thumbnails, system_monotonic_clock());
    return app;
}

// Asks a copy that already runs to show itself; without one, starts this copy's tray icon.
// True when another copy answered.
bool hand_over_or_start_tray(const WindowedOptions& options) {
    if (tray::ask_running_copy_to_show()) {
        return true;
    }
    tray::set_tray_tooltip(ui::kProductName);
    if (auto tray_started = tray::start_tray(); !tray_started) {
        log_warn(kLogTarget, "{}", tray_started.error().full());
    } else if (options.tray) {
        tray::start_hidden() = true;
        tray::notice_shown() = true;
    }
    return false;
}

}  // namespace

Status run_windowed(Runtime& runtime, const WindowedOptions& options, config::Config settings) {
    // A copy started for the tray knows whether its window starts hidden before it makes it.
    const bool decided_first = options.tray;
    if (decided_first && hand_over_or_start_tray(options)) {
        return {};
    }
    const WindowStop stop;
    TaskHandle<void> stop_watch = runtime.spawn(close_window_on_stop_signal(stop));
    // Made while the window and its OpenGL context are: both take a while, and neither needs
    // the other until the first frame. Another copy is asked first (each asks the session
    // bus), and nothing of this copy starts if it answers.
    auto prepared = std::async(
        std::launch::async,
        [&runtime, &options, &stop, decided_first,
         settings = std::move(settings)]() mutable -> Result<std::unique_ptr<ui::MainApp>> {
            if (!decided_first && hand_over_or_start_tray(options)) {
                return std::unique_ptr<ui::MainApp>{};
            }
            return prepare_main_app(runtime, options, std::move(settings), stop);
        });

    os::GuiWindowOptions window = ui::main_window_options();
    window.start_hidden = tray::start_hidden();
    auto shown = os::run_gui_window(
        window,
        [&](std::shared_ptr<os::GuiContext> context) -> Result<std::unique_ptr<os::GuiApp>> {
            auto app = QV_TRY(prepared.get());
            if (!app) {
                return std::unique_ptr<os::GuiApp>{};  // the other copy shows itself
            }
            return ui::create_main_app(std::move(app), std::move(context));
        });
    if (tray::tray_window_exists()) {
        tray::remove_tray_icon();
    }
    // The program ends with its window, whatever still runs: a download the release host
    // holds open is left to end with the process.
    runtime.shutdown(kShutdownLimit);
    return shown;
}

}  // namespace quorvane::windowed
