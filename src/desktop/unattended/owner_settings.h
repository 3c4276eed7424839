// The system host's settings as the owner's window builds them from its own settings and its
// in-process host, to install the system host or to keep its file in step.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "desktop/config.h"
#include "desktop/host/host_state.h"
#include "desktop/unattended/system_host_settings.h"

namespace quorvane::unattended {

// Owner = this user, the server, the device key, both passwords, the known ID (only while the
// settings' ID came from the same server), the port, the capture settings and the viewer
// policy; validated. "Сначала задайте постоянный пароль" without a permanent password.
Result<Settings> build_system_host_settings(const config::Config& settings,
                                            const host::HostState& host, std::string_view server,
                                            uint16_t port);

// The fields the window keeps in step; the owner is compared apart.
bool same_hosting_settings(const Settings& a, const Settings& b);

// Rewrites system-host.bin when the settings the window would build differ from the owner's
// stored ones (a changed password, for one). Settings that cannot be built change nothing;
// "Нет системного хоста этой учётной записи" without own settings, "Другой владелец" when
// the built ones name someone else.
quorvane::Status keep_system_host_settings_in_step(const config::Config& settings,
                                                   const host::HostState& host,
                                                   std::string_view server, uint16_t port);

}  // namespace quorvane::unattended
