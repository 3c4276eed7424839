// Installing or updating the input service, in an elevated copy of the program: the service
// stopped, a root-owned copy of this program placed under /opt, the firewall rule for local
// discovery, the systemd unit and the polkit action written, the unit enabled and started,
// and the former executable put back when the new one does not start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "desktop/service/service_swap.h"
#include "os/linux/network_links.h"
#include "os/service_manager.h"

namespace quorvane::service {

inline constexpr const char* kServiceExecutableName = "quorvane-service";
inline constexpr const char* kPolkitActionName = "org.quorvane.service.policy";

struct InstallHooks {
    os::ServiceManager* manager = nullptr;
    // Runs a helper program from an argument vector; its exit code.
    std::function<Result<int>(const std::vector<std::string>& argv)> run;
    // This program's executable.
    std::filesystem::path own_executable;
    SwapFiles files = system_swap_files();
    std::function<void(std::chrono::milliseconds)> sleep;
    // This machine's network links, for the subnets that may reach the discovery port; the
    // kernel's when unset.
    std::function<Result<std::vector<os::NetworkLink>>()> read_links;
};

// The nft commands that let UDP to the discovery port in from the subnets of `links` (and
// from IPv6 link-local addresses) and from nowhere else.
std::vector<std::vector<std::string>> lan_discovery_commands(
    const std::vector<os::NetworkLink>& links);

// /opt/quorvane/quorvane-service.
std::filesystem::path service_executable_path();
// /usr/share/polkit-1/actions/org.quorvane.service.policy.
std::filesystem::path polkit_action_path();
// The unit file's text for the executable at `executable`.
std::string service_unit_text(const std::filesystem::path& executable);
std::string polkit_action_text(const std::filesystem::path& executable);

Status install_service(const InstallHooks& hooks);

// Stops and removes the service (its unit and polkit action) and withdraws the owner's grant
// with the owner's folder (the system host settings in it); the program's copy under /opt and
// the firewall rule stay.
Status remove_service(const InstallHooks& hooks);

}  // namespace quorvane::service
