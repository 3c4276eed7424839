#include "desktop/dispatcher.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "common/runtime/runtime.h"
#include "common/white_space.h"
#include "net/device_key.h"
#include "desktop/mode.h"
#include "net/policy_file.h"
#include "net/process_supervision.h"
#include "os/known_folders.h"
#include "proto/utf8.h"

namespace quorvane::dispatch {
namespace {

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

// Checks what `connect` and `session` are given, so that a mistake is reported
// before anything starts.
Status check_viewer_arguments(const Arguments& args, bool password_option) {
    const std::string target = QV_TRY(command_line::require_target(second_argument(args)));
    QV_TRY(command_line::parse_target(target));
    if (password_option) {
        const std::string password =
            QV_TRY(command_line::require_password(command_line::option_value(args, "--password")));
        QV_TRY(command_line::refuse_empty_password(password));
    }
    QV_TRY(command_line::parse_view_options(args));
    return {};
}

}  // namespace

std::optional<std::string_view> service_switch(const Arguments& args) {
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
    if (::gethostname(name, sizeof name - 1) == 0 && quorvane_proto::is_valid_utf8(name)) {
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
        return fail(mode::unavailable_command(*name));
    }

    Runtime runtime(RuntimeFlavor::MultiThread);

    const auto folder = QV_TRY(os::user_config_folder());
    QV_TRY_CTX(os::open_owned_folder(folder, ::geteuid(), 0700),
               fmt::format("не удалось создать {}", folder.string()));
    config::Config settings = QV_TRY(config::load_config(folder / config::kConfigFileName));

    // The per-user viewer policy, shared by every host this process runs.
    if (!quorvane_net::process_supervision_installed()) {
        quorvane_net::install_process_supervision(
            QV_TRY(quorvane_net::load_supervision(folder / quorvane_net::kViewerPolicyFileName)));
    }

    if (!quorvane_net::DeviceKey::from_pkcs8(settings.key)) {
        return fail("повреждён ключ устройства");
    }
    const std::string server = effective_server(args, settings);

    const std::optional<std::string> word = command_line::command_word(args);
    const std::string_view first = args.empty() ? std::string_view{} : std::string_view(args[0]);
    if (first == "-h" || first == "help" || first == "--help") {
        print(command_line::usage_text() + "\n");
        return {};
    }
    if (first == "version" || first == "--version") {
        print(command_line::version_line());
        return {};
    }

    if (word == "wake" || word == "routes" || word == "update") {
        return fail(mode::unavailable_command(*word));
    }
    if (word == "connect" || word == "session") {
        QV_TRY(check_viewer_arguments(args, *word == "connect"));
        return fail(mode::unavailable_command(*word));
    }
    return mode::run_mode(word, args, runtime, std::move(settings), server);
}

}  // namespace quorvane::dispatch
