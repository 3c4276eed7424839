// The owner's window's side of the system host, run by the desktop suite as a user who is not
// root, with the machine folders under the test's machine root: it switches the system host
// on, follows a password change, sends a viewer command or confirms a service update; as
// another user it tries what the owner may and reports what it got.
//
// Elevation is asked of the test: "ELEVATE" and the arguments, separated by tabs, on standard
// output, answered by a line "ok" (the elevated copy did its part) or anything else (declined)
// on standard input. Outcomes are lines "<what> <text>"; the last one is "RESULT <text>".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "desktop/config.h"
#include "desktop/host/host_state.h"
#include "desktop/service/service_update.h"
#include "desktop/ui/service_jobs.h"
#include "desktop/unattended/owner_folder.h"
#include "desktop/unattended/owner_settings.h"
#include "desktop/unattended/system_host_settings.h"
#include "desktop/unattended/system_host_status.h"
#include "desktop/unattended/viewer_action.h"
#include "net/device_key.h"
#include "net/supervision.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"

namespace {

using namespace quorvane;

void say(std::string_view what, std::string_view text) {
    std::cout << what << ' ' << text << std::endl;
}

std::string outcome(const Status& status) {
    return status ? "ok" : status.error().full();
}

bool ask_elevation(const std::vector<std::string>& args) {
    std::string line = "ELEVATE";
    for (const auto& arg : args) {
        line += '\t' + arg;
    }
    std::cout << line << std::endl;
    std::string answer;
    return std::getline(std::cin, answer) && answer == "ok";
}

void pause(std::chrono::milliseconds length) {
    std::this_thread::sleep_for(length);
}

// The window's own settings: the device key and, when given, a permanent password (sealed
// with this user's key and saved, as the window's password form does).
Result<config::Config> window_config(const char* permanent) {
    config::Config settings;
    settings.path = QV_TRY(os::user_config_folder()) / config::kConfigFileName;
    std::array<uint8_t, 32> seed{};
    seed.fill(5);
    const auto device = net::DeviceKey::from_seed(seed);
    const auto key = device.pkcs8();
    settings.key.assign(key.begin(), key.end());
    if (permanent != nullptr) {
        QV_TRY(config::set_permanent_password(settings, permanent));
    }
    return settings;
}

// The window's in-process host; its own viewer policy switched on or not.
std::shared_ptr<host::HostState> window_host(bool policy_on = false) {
    host::CaptureSettings capture;
    capture.fps = 30;
    net::Policy policy;
    policy.enabled = policy_on;
    return host::create_host_state("123456", RepaintNotifier{},
                                   std::make_shared<net::Supervision>(std::nullopt, policy),
                                   capture);
}

Status switch_on(const char* server, uint16_t port, const char* permanent) {
    const auto settings = QV_TRY(window_config(permanent));
    const auto host = window_host();
    const auto built =
        QV_TRY(unattended::build_system_host_settings(settings, *host, server, port));
    ui::SystemHostInstallHooks hooks = ui::system_host_install_hooks();
    hooks.run_elevated = ask_elevation;
    hooks.running = [] { return true; };  // the test's service runs
    QV_TRY(ui::install_system_host(built, hooks));
    say("OWN", unattended::load_own_system_host_settings() ? "yes" : "no");
    return {};
}

// The window's policy differs from the installed one meanwhile: the installed one stays.
Status change_password(const char* server, uint16_t port, const char* permanent) {
    const auto settings = QV_TRY(window_config(permanent));
    return unattended::keep_system_host_settings_in_step(settings, *window_host(true), server,
                                                         port);
}

// A seat user whom no administrator made the owner sets the system host up alone: through the
// window's own path, and straight into an owner's folder of the user's own where one exists
// (as an earlier release made one for whoever used the seat first).
Status seal_alone(const char* server, uint16_t port, const char* permanent) {
    const auto settings = QV_TRY(window_config(permanent));
    const auto built =
        QV_TRY(unattended::build_system_host_settings(settings, *window_host(), server, port));
    say("window", outcome(unattended::write_system_host_settings(built)));
    const UniqueFd data(
        ::open(os::machine_data_folder().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto folder = os::open_user_subfolder(data.get(), unattended::kOwnerFolderName);
    say("folder", folder ? outcome(unattended::write_system_host_settings_in(
                               built, *folder, unattended::owner_folder_path()))
                         : folder.error().full());
    return {};
}

// A former owner, before the folder changes hands, leaves what could stand in the next
// owner's way under the folder's names: a folder, a link, a FIFO, and a deep tree.
Status leave_traps() {
    const auto folder = unattended::owner_folder_path();
    std::error_code error;
    for (const char* name :
         {unattended::kSettingsFileName, os::kSealKeyFileName, unattended::kActionFileName}) {
        std::filesystem::remove(folder / name, error);
    }
    std::filesystem::create_directories(folder / unattended::kSettingsFileName / "inside", error);
    if (error) {
        return fail(error.message());
    }
    std::filesystem::create_symlink("/etc/passwd", folder / os::kSealKeyFileName, error);
    if (error) {
        return fail(error.message());
    }
    if (::mkfifo((folder / unattended::kActionFileName).c_str(), 0600) != 0) {
        return fail(os_error_text(errno));
    }
    auto deep = folder / "deep";
    for (int level = 0; level < 60; ++level) {
        std::filesystem::create_directories(deep, error);
        std::filesystem::create_symlink("/etc", deep / "etc", error);
        deep /= "d";
    }
    return {};
}

Status confirm_update() {
    service::ServiceUpdateHooks hooks = service::system_service_update_hooks();
    hooks.installed = [] { return true; };
    hooks.running = [] { return true; };
    hooks.run_elevated = ask_elevation;
    hooks.sleep = pause;
    return service::update_service_elevated(hooks);
}

// What another user gets of the owner's system host.
Status try_as_stranger(const char* server, uint16_t port) {
    auto settings = unattended::load_system_host_settings();
    say("settings", settings ? "LOADED" : settings.error().full());
    say("own", unattended::load_own_system_host_settings() ? "FOUND" : "none");
    say("status", unattended::read_system_host_status() ? "READ" : "none");
    say("command", outcome(unattended::request_viewer_action(net::Action{net::Action::Enable{true}},
                                                             unattended::unix_millis_now())));
    const auto own = QV_TRY(window_config("пароль чужого"));
    say("keep",
        outcome(unattended::keep_system_host_settings_in_step(own, *window_host(), server, port)));
    for (const char* name : {os::kSealKeyFileName, unattended::kSettingsFileName}) {
        const auto path = unattended::owner_folder_path() / name;
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        say(name, fd ? "OPENED" : os_error_text(errno));
    }
    const std::string text = "{}";
    say("write",
        outcome(os::write_file_secure(
            unattended::owner_folder_path() / unattended::kActionFileName,
            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), std::nullopt)));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: owner_side STEP SERVER PORT [PASSWORD]\n";
        return 2;
    }
    const std::string step = argv[1];
    const char* server = argv[2];
    const auto port = static_cast<uint16_t>(std::stoul(argv[3]));
    const char* password = argc > 4 ? argv[4] : nullptr;
    Status result = fail("unknown step");
    if (step == "switch-on") {
        result = switch_on(server, port, password);
    } else if (step == "change-password") {
        result = change_password(server, port, password);
    } else if (step == "command") {
        result = unattended::request_viewer_action(net::Action{net::Action::Enable{true}},
                                                   unattended::unix_millis_now());
    } else if (step == "update") {
        result = confirm_update();
    } else if (step == "seal-alone") {
        result = seal_alone(server, port, password);
    } else if (step == "leave") {
        result = leave_traps();
    } else if (step == "stranger") {
        result = try_as_stranger(server, port);
    }
    say("RESULT", outcome(result));
    return 0;
}
