/*
 * Turns the program's arguments into one action and returns its status. A service switch is
 * handled first and ends the run before any user settings are touched. Otherwise the settings are
 * loaded, and the process-wide state drawn from them (the certificate file, the viewer policy and
 * this computer's identity) is put in place before a command that may connect gets control.
 * Arguments that match no command word here go to the mode runner, which takes over the settings.
 */
#include "desktop/dispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "common/runtime/runtime.h"
#include "common/white_space.h"
#include "desktop/mode.h"
#include "desktop/routes_command.h"
#include "desktop/service/service_commands.h"
#include "desktop/update/update_command.h"
#include "desktop/viewer/reconnect.h"
#include "desktop/wake_command.h"
#include "net/auth.h"
#include "net/catalog/update_site.h"
#include "net/device_key.h"
#include "net/policy_file.h"
#include "net/process_supervision.h"
#include "net/rendezvous_connection.h"
#include "os/linux/known_folders.h"
#include "proto/utf8.h"

namespace quorvane::dispatch {
namespace {

// The file `server_ca` names: "~" stands for the home folder, and a relative name is the
// settings file's neighbour.
std::filesystem::path server_ca_file(const std::string& named,
                                     const std::filesystem::path& settings_folder) {
    if (named == "~" || named.starts_with("~/")) {
        if (auto home = os::home_folder()) {
            // The min keeps substr in range for a bare "~", whose length is 1: it leaves an empty
            // rest, while "~/ca.pem" leaves "ca.pem".
            return *home / std::string_view(named).substr(std::min<size_t>(named.size(), 2));
        }
    }
    // Joining with an absolute path yields that path alone, so an absolute name ignores the
    // settings folder.
    return settings_folder / named;
}

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::optional<std::string> second_argument(const Arguments& args) {
    if (args.size() < 2) {
        return std::nullopt;
    }
    return args[1];
}

// The session child's password: one line of standard input without its trailing CR and LF
// characters; the end of input gives an empty password.
Result<std::string> read_password_line() {
    std::string line;
    // An int, so that EOF stays distinct from the byte 0xFF.
    int c = 0;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
        line.push_back(static_cast<char>(c));
    }
    if (std::ferror(stdin)) {
        return fail("не удалось прочитать пароль со стандартного ввода");
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    return line;
}

// Checks the target before touching the password, so a bad target fails without waiting on
// standard input. The two password sources differ: a session reads a line and may get an empty
// one, while a plain connect needs the option and refuses an empty value.
Status run_viewer_command(const Arguments& args, Runtime& runtime, const std::string& server,
                          bool session) {
    const std::string target_text = QV_TRY(command_line::require_target(second_argument(args)));
    const command_line::ConnectTarget target = QV_TRY(command_line::parse_target(target_text));
    std::string password;
    if (session) {
        password = QV_TRY(read_password_line());
    } else {
        password =
            QV_TRY(command_line::require_password(command_line::option_value(args, "--password")));
        QV_TRY(command_line::refuse_empty_password(password));
    }
    const command_line::ViewOptions options = QV_TRY(command_line::parse_view_options(args));
    return viewer::run_viewer_process(runtime, target, std::move(password), server, options,
                                      session);
}

}  // namespace

std::optional<std::string_view> service_switch(const Arguments& args) {
    // The order here decides, not the order of the arguments: given "--remove-service
    // --install-service", the result is "--install-service".
    static constexpr std::array<std::string_view, 5> kSwitches = {
        "--sync-service-update", "--update-service", "--install-service", "--remove-service",
        "--uninstall-service"};
    for (std::string_view name : kSwitches) {
        if (command_line::has_flag(args, name)) {
            return name;
        }
    }
    return std::nullopt;
}

std::string effective_server(const Arguments& args, const config::Config& settings) {
    return command_line::option_value(args, "--server").value_or(settings.server);
}

std::string this_computer_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and its last byte is withheld from the call, so the name ends in a null
    // even when it fills the space. A name that is not valid UTF-8 falls through to the file.
    if (::gethostname(name, sizeof name - 1) == 0 && quorvane::proto::is_valid_utf8(name)) {
        return std::string(trim_white_space(name));
    }
    std::ifstream file("/etc/hostname");
    if (file) {
        std::stringstream text;
        text << file.rdbuf();
        return std::string(trim_white_space(text.str()));
    }
    return "Компьютер";
}

Status dispatch_command(const Arguments& args) {
    if (auto name = service_switch(args)) {
        // An empty result means the switch was not carried out here, which is reported as an
        // unavailable command; otherwise the switch's own status is final.
        if (auto result = service::run_service_switch(*name, args)) {
            return std::move(*result);
        }
        return fail(mode::unavailable_command(*name));
    }

    Runtime runtime(RuntimeFlavor::MultiThread);

    const auto folder = QV_TRY(os::user_config_folder());
    // This has to succeed before the settings and the viewer policy are read from the folder.
    QV_TRY_CTX(os::open_owned_folder(folder, ::geteuid(), 0700),
               fmt::format("не удалось создать {}", folder.string()));
    config::Config settings = QV_TRY(config::load_config(folder / config::kConfigFileName));
    if (!settings.server_ca.empty()) {
        quorvane::net::set_user_rv_anchors_file(
            server_ca_file(settings.server_ca, folder).string());
    }

    // The per-user viewer policy, shared by every host this process runs.
    if (!quorvane::net::process_supervision_installed()) {
        // Process-wide, so a later dispatch in the same process keeps the policy already installed
        // and does not read the file again.
        quorvane::net::install_process_supervision(
            QV_TRY(quorvane::net::load_supervision(folder / quorvane::net::kViewerPolicyFileName)));
    }

    // Checked even when an identity is already set, so a key that cannot be parsed stops every
    // command past this point, help and version included.
    if (!quorvane::net::DeviceKey::from_pkcs8(settings.key)) {
        return fail("повреждён ключ устройства");
    }
    // This PC's identity as a viewer, proved to hosts at every connection.
    if (quorvane::net::viewer_identity() == nullptr) {
        auto key = quorvane::net::DeviceKey::from_pkcs8(settings.key);
        if (key) {
            quorvane::net::set_viewer_identity(quorvane::net::ViewerIdentity{
                std::make_shared<const quorvane::net::DeviceKey>(std::move(*key)),
                this_computer_name()});
        }
    }
    // A copy of its own, so it stays valid when the settings are moved into run_mode at the end.
    const std::string server = effective_server(args, settings);

    const std::optional<std::string> word = command_line::command_word(args);
    // The raw first argument is tested for help and version, apart from the parsed command word;
    // with no arguments it is empty and matches neither.
    const std::string_view first = args.empty() ? std::string_view{} : std::string_view(args[0]);
    if (first == "-h" || first == "help" || first == "--help") {
        print(command_line::usage_text() + "\n");
        return {};
    }
    if (first == "version" || first == "--version") {
        print(command_line::version_line());
        return {};
    }

    // An empty optional equals none of these words, so a run without a command word falls through
    // to run_mode.
    if (word == "routes") {
        return runtime.block_on(routes_command(args, server));
    }
    if (word == "update") {
        auto site = QV_TRY(quorvane::net::catalog::builtin_update_site());
        return runtime.block_on(
            update::update_command(args, std::move(site), update::console_io()));
    }
    if (word == "wake") {
        return runtime.block_on(wake_command(args, server));
    }
    if (word == "connect" || word == "session") {
        return run_viewer_command(args, runtime, server, *word == "session");
    }
    return mode::run_mode(word, args, runtime, std::move(settings), server);
}

}  // namespace quorvane::dispatch
