#include "desktop/service/install_service.h"

#include <net/if_arp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "common/log.h"
#include "common/system_error.h"
#include "desktop/service/service_files.h"
#include "desktop/service/service_loop.h"
#include "desktop/unattended/owner_folder.h"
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
        return failf("{}: {}", path.string(), os_error_text(errno));
    }
    return {};
}

Status place_executable(const InstallHooks& hooks) {
    const auto folder = os::program_folder();
    QV_TRY(os::ensure_not_link(folder));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return failf("{}: {}", folder.string(), os_error_text(error));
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
        return failf("{}: {}", executable.string(), os_error_text(errno));
    }
    return {};
}

// Lets UDP from the local subnets reach the discovery port: a table of our own, so that the
// rules are changed in place on every installation and never duplicated.
void allow_lan_discovery(const InstallHooks& hooks) {
    auto links = hooks.read_links ? hooks.read_links() : os::read_network_links();
    if (!links) {
        log_warn(kServiceLogTarget, "{}", links.error().full());
        links = std::vector<os::NetworkLink>{};
    }
    for (const auto& step : lan_discovery_commands(*links)) {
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

std::vector<std::vector<std::string>> lan_discovery_commands(
    const std::vector<os::NetworkLink>& links) {
    std::vector<std::vector<std::string>> steps = {
        {"nft", "add", "table", "inet", kFirewallTable},
        {"nft", "add", "chain", "inet", kFirewallTable, kFirewallChain, "{", "type", "filter",
         "hook", "input", "priority", "0", ";", "}"},
        {"nft", "flush", "chain", "inet", kFirewallTable, kFirewallChain},
    };
    // The subnets of this machine's adapters as they are at installation (each installation
    // and update writes them again); loopback traffic never passes the input hook's rules
    // here.
    std::vector<std::string> subnets;
    for (const auto& link : links) {
        if (link.type == ARPHRD_LOOPBACK) {
            continue;
        }
        for (const auto& address : link.ipv4) {
            if (address.prefix == 0 || address.prefix > 32) {
                continue;  // a prefix of 0 would be every address
            }
            const uint32_t mask =
                address.prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> address.prefix);
            const auto network = asio::ip::address_v4(address.address.to_uint() & mask);
            std::string subnet = fmt::format("{}/{}", network.to_string(), address.prefix);
            if (std::find(subnets.begin(), subnets.end(), subnet) == subnets.end()) {
                subnets.push_back(std::move(subnet));
            }
        }
    }
    if (!subnets.empty()) {
        std::vector<std::string> rule = {"nft",          "add", "rule",  "inet", kFirewallTable,
                                         kFirewallChain, "ip",  "saddr", "{"};
        for (size_t i = 0; i < subnets.size(); ++i) {
            rule.push_back(i + 1 < subnets.size() ? subnets[i] + "," : subnets[i]);
        }
        rule.insert(rule.end(), {"}", "udp", "dport", "26660", "accept"});
        steps.push_back(std::move(rule));
    }
    steps.push_back({"nft", "add", "rule", "inet", kFirewallTable, kFirewallChain, "ip6", "saddr",
                     "fe80::/10", "udp", "dport", "26660", "accept"});
    return steps;
}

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
    // With the service its system host has stopped, so a report it wrote for a former owner
    // after the hand-over can go now.
    unattended::drop_former_owner_status();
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
    // A new copy that kept failing leaves the unit at its start limit, where systemd refuses
    // any start: without the reset the former copy would never run again.
    if (auto reset = hooks.manager->reset_failed(kServiceUnitName); !reset) {
        log_warn(kServiceLogTarget, "{}", reset.error().full());
    }
    if (auto restarted = hooks.manager->start_unit(kServiceUnitName); !restarted) {
        log_error(kServiceLogTarget, "не удалось запустить прежнюю службу: {}",
                  restarted.error().full());
    }
    return fail(std::move(started).error().context("запустить службу ввода"));
}

Status remove_service(const InstallHooks& hooks) {
    const std::string state =
        QV_TRY_CTX(hooks.manager->unit_state(kServiceUnitName), "открыть службу");
    if (state.empty() && !service_installed()) {
        return fail(Error("служба не установлена").context("открыть службу"));
    }
    if (!stopped(state)) {
        // A stop that fails still lets the removal go on: the unit is disabled and its files
        // removed, and what still runs ends with the next boot at the latest.
        if (auto stop = hooks.manager->stop_unit(kServiceUnitName); !stop) {
            log_warn(kServiceLogTarget, "{}", stop.error().context("остановить службу").full());
        }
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
            return fail(Error(fmt::format("{}: {}", path.string(), os_error_text(errno)))
                            .context("удалить службу"));
        }
    }
    QV_TRY_CTX(hooks.manager->reload(), "удалить службу");
    // The owner's grant goes with the service: a later install without an owner named by
    // the elevated install starts no unattended access (the settings go with the folder).
    QV_TRY_CTX(unattended::withdraw_owner_folder(), "удалить службу");
    log_info(kServiceLogTarget, "служба ввода удалена");
    return {};
}

}  // namespace quorvane::service
