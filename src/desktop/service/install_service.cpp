#include "desktop/service/install_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "common/log.h"
#include "desktop/service/service_files.h"
#include "desktop/service/service_loop.h"
#include "desktop/unattended/system_host_settings.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"

namespace quorvane::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopLimit = 15s;
constexpr auto kStopPoll = 100ms;
constexpr const char* kFirewallTable = "quorvane";
constexpr const char* kFirewallChain = "lan-discovery";

bool stopped(const std::string& state) {
    return state.empty() || state == "inactive" || state == "failed";
}

Status stop_running_service(const InstallHooks& hooks) {
    auto state = QV_TRY(hooks.manager->unit_state(kServiceUnitName));
    if (stopped(state)) {
        return {};
    }
    QV_TRY(hooks.manager->stop_unit(kServiceUnitName));
    for (auto waited = 0ms; waited < kStopLimit; waited += kStopPoll) {
        state = QV_TRY(hooks.manager->unit_state(kServiceUnitName));
        if (stopped(state)) {
            return {};
        }
        hooks.sleep(kStopPoll);
    }
    return fail("Служба Quorvane не остановилась за 15 секунд");
}

// Root's, readable by all: systemd and polkit read these files.
Status write_config_file(const std::filesystem::path& path, const std::string& text) {
    QV_TRY(os::open_owned_folder(path.parent_path(), 0, 0755));
    QV_TRY(os::write_file_secure(
        path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), std::nullopt));
    if (::chmod(path.c_str(), 0644) != 0) {
        return failf("{}: {}", path.string(), std::strerror(errno));
    }
    return {};
}

Status place_executable(const InstallHooks& hooks) {
    const auto folder = os::program_folder();
    QV_TRY(os::ensure_not_link(folder));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return failf("{}: {}", folder.string(), error.message());
    }
    QV_TRY(os::secure_path_acl(folder, std::nullopt, true));
    const auto executable = service_executable_path();
    QV_TRY(os::ensure_not_link(executable));
    if (hooks.own_executable != executable) {
        QV_TRY_CTX(replace_service_executable(hooks.own_executable, executable, hooks.files),
                   "скопировать системную версию Quorvane");
    }
    // The service's copy is root's and may only be changed by root.
    if (::chown(executable.c_str(), 0, 0) != 0 || ::chmod(executable.c_str(), 0755) != 0) {
        return failf("{}: {}", executable.string(), std::strerror(errno));
    }
    return {};
}

// Lets local-subnet UDP reach the discovery port: a table of our own, so that the rule is
// changed in place on every installation and never duplicated.
void allow_lan_discovery(const InstallHooks& hooks) {
    const std::vector<std::vector<std::string>> steps = {
        {"nft", "add", "table", "inet", kFirewallTable},
        {"nft", "add", "chain", "inet", kFirewallTable, kFirewallChain, "{", "type", "filter",
         "hook", "input", "priority", "0", ";", "}"},
        {"nft", "flush", "chain", "inet", kFirewallTable, kFirewallChain},
        // Only discovery datagrams that the source could send on this link (reverse path).
        {"nft", "add", "rule", "inet", kFirewallTable, kFirewallChain, "udp", "dport", "26660",
         "fib", "saddr", ".", "iif", "oif", "exists", "accept"},
    };
    for (const auto& step : steps) {
        auto code = hooks.run(step);
        if (!code) {
            log_warn(kServiceLogTarget, "{}", code.error().full());
            return;
        }
        if (*code != 0) {
            log_warn(kServiceLogTarget,
                     "Не удалось разрешить локальное обнаружение Quorvane в брандмауэре");
            return;
        }
    }
}

}  // namespace

std::filesystem::path service_executable_path() {
    return os::program_folder() / kServiceExecutableName;
}

std::filesystem::path polkit_action_path() {
    return os::machine_root() / "usr/share/polkit-1/actions" / kPolkitActionName;
}

std::string service_unit_text(const std::filesystem::path& executable) {
    return fmt::format(
        "[Unit]\n"
        "Description=Quorvane — ввод\n"
        "After=systemd-logind.service\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "ExecStart=\"{}\" service\n"
        "Restart=always\n"
        "RestartSec=1\n"
        "KillMode=mixed\n"
        "TimeoutStopSec=15\n"
        "\n"
        "[Install]\n"
        "WantedBy=graphical.target\n",
        executable.string());
}

std::string polkit_action_text(const std::filesystem::path& executable) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration "
        "1.0//EN\" \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
        "<policyconfig>\n"
        "  <action id=\"org.quorvane.service\">\n"
        "    <description>Quorvane — ввод</description>\n"
        "    <message>Подтвердите запрос администратора на этом ПК для управления системными "
        "окнами.</message>\n"
        "    <defaults>\n"
        "      <allow_any>auth_admin</allow_any>\n"
        "      <allow_inactive>auth_admin</allow_inactive>\n"
        "      <allow_active>auth_admin_keep</allow_active>\n"
        "    </defaults>\n"
        "    <annotate key=\"org.freedesktop.policykit.exec.path\">{}</annotate>\n"
        "  </action>\n"
        "</policyconfig>\n",
        executable.string());
}

Status install_service(const InstallHooks& hooks) {
    QV_TRY(stop_running_service(hooks));
    if (auto placed = place_executable(hooks); !placed) {
        (void)hooks.manager->start_unit(kServiceUnitName);
        return placed;
    }
    allow_lan_discovery(hooks);

    const auto executable = service_executable_path();
    QV_TRY_CTX(write_config_file(service_unit_path(), service_unit_text(executable)),
               "создать службу");
    QV_TRY_CTX(write_config_file(polkit_action_path(), polkit_action_text(executable)),
               "создать службу");
    QV_TRY_CTX(hooks.manager->reload(), "обновить службу");
    QV_TRY_CTX(hooks.manager->enable_unit(kServiceUnitName), "обновить службу");

    auto started = hooks.manager->start_unit(kServiceUnitName);
    if (started) {
        log_info(kServiceLogTarget, "служба ввода запущена");
        return {};
    }
    if (auto restored = restore_previous_service_exe(executable, hooks.files); !restored) {
        log_error(kServiceLogTarget, "не удалось восстановить службу: {}", restored.error().full());
    }
    (void)hooks.manager->start_unit(kServiceUnitName);
    return fail(std::move(started).error().context("запустить службу ввода"));
}

Status remove_service(const InstallHooks& hooks) {
    const std::string state =
        QV_TRY_CTX(hooks.manager->unit_state(kServiceUnitName), "открыть службу");
    if (state.empty() && !service_installed()) {
        return fail(Error("служба не установлена").context("открыть службу"));
    }
    if (!stopped(state)) {
        QV_TRY_CTX(hooks.manager->stop_unit(kServiceUnitName), "открыть службу");
        for (int poll = 0; poll < 20; ++poll) {
            auto now = hooks.manager->unit_state(kServiceUnitName);
            if (!now || stopped(*now)) {
                break;
            }
            hooks.sleep(200ms);
        }
    }
    QV_TRY_CTX(hooks.manager->disable_unit(kServiceUnitName), "удалить службу");
    for (const auto& path : {service_unit_path(), polkit_action_path()}) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return fail(Error(fmt::format("{}: {}", path.string(), std::strerror(errno)))
                            .context("удалить службу"));
        }
    }
    QV_TRY_CTX(hooks.manager->reload(), "удалить службу");
    const auto settings = unattended::system_host_settings_path();
    if (::unlink(settings.c_str()) != 0 && errno != ENOENT) {
        return failf("{}: {}", settings.string(), std::strerror(errno));
    }
    log_info(kServiceLogTarget, "служба ввода удалена");
    return {};
}

}  // namespace quorvane::service
