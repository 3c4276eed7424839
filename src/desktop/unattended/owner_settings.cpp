/*
 * Turns the window's config and the state of its in-process host into a `Settings` record, and
 * rewrites the stored file when that record no longer matches it. The builder takes the viewer
 * policy from the user's stored file if that loads, so building reads the file too; the in-step
 * function then loads it again to compare. The record is validated here and once more when it is
 * sealed for writing.
 */
#include "desktop/unattended/owner_settings.h"

#include "common/hex.h"
#include "net/rendezvous_connection.h"
#include "net/servers.h"
#include "net/supervision.h"
#include "os/linux/secure_file_store.h"

namespace quorvane::unattended {

Result<Settings> build_system_host_settings(const config::Config& settings,
                                            const host::HostState& host, std::string_view server,
                                            uint16_t port) {
    auto permanent = config::unprotect_permanent_password(settings.permanent_password);
    if (!permanent || permanent->empty()) {
        return fail("Сначала задайте постоянный пароль");
    }
    Settings built;
    built.owner = QV_TRY(os::current_user_sid());
    // As the settings file reads back, so that an unchanged server compares equal.
    built.server = quorvane::net::is_builtin_server(server)
                       ? std::string(quorvane::net::server_key_part(server))
                       : std::string(server);
    built.key = hex_string(settings.key);
    built.password = host.one_time_password.copy();
    built.permanent = std::move(*permanent);
    // With an ID kept for server A while `server` names B, `known_id` stays empty, and the system
    // host then starts with no ID in its status.
    if (settings.id && config::same_server(settings.id_server, server)) {
        built.known_id = settings.id;
    }
    built.port = port;
    built.fps = host.capture.fps;
    built.bitrate = host.capture.bitrate;
    // An owner who installs again keeps the policy the system host has: the window's own
    // policy is only the first one.
    if (auto installed = load_own_system_host_settings()) {
        built.viewer_policy = std::move(installed->viewer_policy);
    } else {
        built.viewer_policy = quorvane::net::supervision_snapshot(*host.supervision).policy;
    }
    built.server_ca = QV_TRY(quorvane::net::user_rv_anchors());
    QV_TRY(validate_system_host_settings(built));
    return built;
}

// The builder copies the stored policy into what it builds, so the policy parts differ here only
// if the file changed between the two loads.
bool same_hosting_settings(const Settings& a, const Settings& b) {
    return a.port == b.port && a.fps == b.fps && a.server == b.server && a.key == b.key &&
           a.password == b.password && a.permanent == b.permanent && a.known_id == b.known_id &&
           a.bitrate == b.bitrate && a.viewer_policy.enabled == b.viewer_policy.enabled &&
           a.viewer_policy.blocked == b.viewer_policy.blocked && a.server_ca == b.server_ca;
}

quorvane::Status keep_system_host_settings_in_step(const config::Config& settings,
                                                   const host::HostState& host,
                                                   std::string_view server, uint16_t port) {
    auto built = build_system_host_settings(settings, host, server, port);
    // A config without a permanent password ends here too: the stored file keeps its earlier
    // passwords and the caller sees success.
    if (!built) {
        return {};
    }
    auto old = load_own_system_host_settings();
    if (!old) {
        return fail("Нет системного хоста этой учётной записи");
    }
    if (old->owner != built->owner) {
        return fail("Другой владелец");
    }
    if (same_hosting_settings(*old, *built)) {
        return {};
    }
    return write_system_host_settings(*built);
}

}  // namespace quorvane::unattended
