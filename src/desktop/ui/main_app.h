// The application object of the main window: the shared handles of the windowed process (the
// in-process host, the settings, the update, presence and wake records) and the state of the
// window's panels. Made by the windowed start before the window exists and handed to the
// window shell, which keeps it for the window's life.
//
// Fields not marked shared are touched only on the GUI thread. Lock order wherever two are held
// at once: `config` before `session`, `update`, `service_result`, the host's permanent password
// and the host's display status.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "common/repaint.h"
#include "common/runtime/runtime.h"
#include "common/runtime/task.h"
#include "common/runtime/watch.h"
#include "desktop/config.h"
#include "desktop/host/host_services.h"
#include "desktop/host/host_state.h"
#include "desktop/ui/gui_context_cell.h"
#include "desktop/ui/service_job_result.h"
#include "desktop/ui/session_launch_state.h"
#include "desktop/ui/thumbnail_cache.h"
#include "desktop/ui/update_state.h"
#include "desktop/ui/wake_panel.h"
#include "net/endpoint.h"
#include "net/rendezvous/presence.h"

namespace quorvane::ui {

struct MainApp {
    // Hosting in this process.

    // Spawns the in-process host's tasks and the window's update tasks.
    Runtime* runtime = nullptr;
    // Shared: the in-process host.
    std::shared_ptr<host::HostState> host;
    // The machine's parts the in-process host serves viewers with.
    std::shared_ptr<const host::HostServices> host_services;
    // The ID server the in-process host registers with.
    std::string host_server;
    // The `listen_viewers` tasks on `host_endpoint`; aborted when the system host serves.
    std::vector<TaskHandle<Status>> listener_tasks;
    // Absent while the system host serves.
    std::shared_ptr<quorvane::net::SocketEndpoint> host_endpoint;
    std::optional<TaskHandle<void>> registration_task;
    uint16_t host_port = quorvane::net::kDefaultHostPort;
    bool system_host_mode = false;
    MonotonicInstant host_mode_checked_at;
    std::optional<asio::ip::address> lan_address;
    // The XDG autostart entry starts this program with `--tray`.
    bool autostart = false;
    bool input_service_installed = false;
    MonotonicInstant service_checked_at;
    // Shared: a service job runs.
    std::shared_ptr<std::atomic<bool>> service_busy = std::make_shared<std::atomic<bool>>(false);
    // Shared: the text a finished service job leaves.
    ServiceResultSlot service_result = std::make_shared<Guarded<std::optional<ServiceJobResult>>>();
    // The permanent-password form's text; absent while the form is closed.
    std::optional<std::string> permanent_password_draft;
    bool show_permanent_draft = false;
    bool show_one_time_password = false;
    // Red and green status lines of the home and host panels.
    std::optional<std::string> error_line;
    std::optional<std::string> info_line;

    // Settings, update, presence and wake.

    // Shared: the per-user settings; every writer saves them whole.
    std::shared_ptr<config::SharedConfig> config;
    // Shared: the update box's state.
    std::shared_ptr<Guarded<UpdateState>> update =
        std::make_shared<Guarded<UpdateState>>(update_state::Idle{});
    // Shared: the release version last announced by a tray notice.
    std::shared_ptr<Guarded<std::string>> announced_version =
        std::make_shared<Guarded<std::string>>();
    bool update_notes_open = false;
    // The window's notifier for the update tasks and the presence monitor.
    RepaintNotifier repaint;
    quorvane::net::rendezvous::PresenceMap presence;
    // Tells the presence monitor which computers to watch.
    std::shared_ptr<WatchSender<quorvane::net::rendezvous::PresenceTargets>> presence_link;
    TaskHandle<void> presence_task;
    WakePanel wake;

    // New connection and computers tab.

    std::string server_text;
    std::string target_text;
    std::string password_text;
    bool show_connect_password = false;
    bool remember_password = true;
    bool list_view = false;
    bool favourites_only = false;
    bool settings_selected = false;
    // One frame: the home panel gives its password field the keyboard focus.
    bool focus_password = false;
    std::string search_text;
    // The per-user data folder; thumbnails live in its "thumbnails" folder.
    std::filesystem::path thumbnail_base;
    ThumbnailTextures textures;
    // Shared: the last session started from this window.
    std::shared_ptr<Guarded<SessionLaunchState>> session =
        std::make_shared<Guarded<SessionLaunchState>>(session_launch::Idle{});
    // Shared: filled once the window exists.
    SharedGuiContext gui_context = std::make_shared<GuiContextCell>();
    // Shared: the process was asked to stop (a stop signal); the window closes at its next
    // frame, whether or not a tray would keep it, and the program ends.
    std::shared_ptr<std::atomic<bool>> stop_asked = std::make_shared<std::atomic<bool>>(false);
};

// The window's repaint notifiers: they ask the GUI context for a frame once the window
// exists, and do nothing before.
RepaintNotifier request_repaint_notifier(const SharedGuiContext& context);
RepaintNotifier presence_repaint_notifier_ref(const SharedGuiContext& context);

}  // namespace quorvane::ui
