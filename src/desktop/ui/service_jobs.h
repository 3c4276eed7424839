// Work on the system service that waits for an elevated copy of the program or for the
// service, each run on a thread of its own so that the window never waits. At most one job
// runs at a time (`service_busy`); each leaves at most one text in `service_result`.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/config.h"
#include "desktop/host/host_state.h"
#include "desktop/ui/service_job_result.h"
#include "desktop/unattended/system_host_settings.h"

namespace quorvane::ui {

struct MainApp;

using BusyFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr const char* kSystemHostEnabledText =
    "Системный хост включён. После перезагрузки подключайтесь по тому же ID и постоянному паролю.";
inline constexpr const char* kSystemHostNotInstalledText =
    "Системный хост не установлен: запрос системы отменён или служба не запустилась";
inline constexpr const char* kInputServiceRightsText =
    "Нужны права администратора, чтобы изменить службу ввода.";

// What switching the system host on needs of the machine, replaceable in tests.
struct SystemHostInstallHooks {
    std::function<bool(const std::vector<std::string>& args)> run_elevated;
    std::function<bool()> running;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Where the hand-over to the elevated copy goes: the owner's config folder.
    std::function<Result<std::filesystem::path>()> hand_over_folder;
};
SystemHostInstallHooks system_host_install_hooks();

// Hands the settings to an elevated install, then waits until the service runs, the settings
// load and the system host of this version reports without an error.
Status install_system_host(const unattended::Settings& settings,
                           const SystemHostInstallHooks& hooks);

// Builds the system host's settings from the window's and installs it; a settings error goes
// to `error_line` and starts nothing. Does nothing while another job runs.
void start_system_host_job(MainApp& app);
// Switches the input service on or off. Does nothing while another job runs.
void start_input_service_job(MainApp& app, bool want_on);
// Updates the installed service to this program's version. Does nothing while another job
// runs.
void start_service_update_job(MainApp& app);
// Once after start: brings the installed service to this program's version when no incoming
// session would be cut by it.
void start_startup_service_sync(std::shared_ptr<host::HostState> host, BusyFlag busy,
                                ServiceResultSlot result);

// The job bodies, for their own threads.
void system_host_install_job(unattended::Settings settings, ServiceResultSlot result,
                             BusyFlag busy);
void service_update_job(ServiceResultSlot result, BusyFlag busy);
void input_service_job(std::shared_ptr<config::SharedConfig> config, ServiceResultSlot result,
                       BusyFlag busy, bool want_on);

// A finished job's text moves into the window's lines: a success text replaces the red line
// with the green one; any other text becomes the red line.
void deliver_service_result(const ServiceJobResult& text, std::optional<std::string>& error_line,
                            std::optional<std::string>& info_line);

}  // namespace quorvane::ui
