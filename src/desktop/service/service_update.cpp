/*
 * Brings an installed service up to the running program's version and decides when that may be
 * tried unasked. sync_service_update weighs the attempt marker, the installed version and the
 * system host's session, then calls update_service_elevated, which runs the elevated install and
 * polls until its effect shows. The hooks supply clock, pauses and process control, while version
 * record, host status and settings are read directly. The marker holds the version being
 * attempted, is written before the attempt and goes away only after success.
 */
#include "desktop/service/service_update.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/core.h>

#include "build_settings.h"
#include "common/log.h"
#include "desktop/service/input_permission.h"
#include "desktop/service/service_files.h"
#include "desktop/unattended/system_host_settings.h"
#include "desktop/unattended/system_host_status.h"
#include "net/release/release_info.h"
#include "os/linux/atomic_file.h"
#include "os/linux/known_folders.h"
#include "os/linux/state_file.h"
#include "os/systemd/systemd_manager.h"

namespace quorvane::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadyLimit = 15s;
constexpr auto kReadyPoll = 100ms;
constexpr uint64_t kDeferFreshMs = 5000;
constexpr size_t kVersionRecordLimit = 128;

bool newer(std::string_view a, std::string_view b) {
    return quorvane::net::release::parse_version(a) > quorvane::net::release::parse_version(b);
}

std::optional<std::string> recorded_version() {
    auto content = os::read_state_file(service_version_path());
    // A failed read, an absent file and an oversized record all count as no record. The text is
    // not checked here, so the caller must pass it through is_valid_version.
    if (!content || !*content || (*content)->size() > kVersionRecordLimit) {
        return std::nullopt;
    }
    return **content;
}

}  // namespace

bool is_valid_version(std::string_view text) {
    int parts = 0;
    size_t start = 0;
    for (;;) {
        // After the last dot find gives npos, which min turns into the end of the text. "1.2.3."
        // thus yields an empty fourth part and is refused.
        const size_t end = std::min(text.find('.', start), text.size());
        std::string_view part = text.substr(start, end - start);
        // from_chars accepts no plus sign, so one is taken off first: "+1" passes, "++1" does not.
        if (part.starts_with('+')) {
            part.remove_prefix(1);
        }
        uint32_t value = 0;
        const auto [stop, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The end check refuses "3b", where parsing stops early; the error check refuses
        // 4294967296, which overflows 32 bits.
        if (part.empty() || error != std::errc() || stop != part.data() + part.size()) {
            return false;
        }
        ++parts;
        if (end == text.size()) {
            break;
        }
        start = end + 1;
    }
    return parts == 3;
}

Result<std::filesystem::path> service_update_marker_path() {
    return QV_TRY(os::user_config_folder()) / "service-update-attempt";
}

ServiceUpdateHooks system_service_update_hooks() {
    return {
        .own_version = quorvane::build::kVersion,
        .installed = service_installed,
        .running = service_running,
        .run_elevated = run_elevated,
        .now_ms = unattended::unix_millis_now,
        .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
    };
}

std::optional<std::string> installed_service_version() {
    const auto recorded = recorded_version();
    std::optional<std::string> reported;
    if (auto status = unattended::read_system_host_status()) {
        reported = status->version;
    }
    const bool reported_valid = reported && is_valid_version(*reported);
    if (recorded && is_valid_version(*recorded)) {
        // With 1.2.0 recorded and 1.3.0 reported the answer is 1.3.0; on a tie the record is used.
        if (reported_valid && newer(*reported, *recorded)) {
            return reported;
        }
        return recorded;
    }
    return reported_valid ? reported : std::nullopt;
}

Status update_service_elevated(const ServiceUpdateHooks& hooks) {
    if (!hooks.installed()) {
        return fail("Системная служба не установлена");
    }
    // Settings and time are taken before the install, so that later reads can be told apart from
    // the state it started with.
    auto before = unattended::load_system_host_settings();
    const uint64_t started_ms = hooks.now_ms();
    if (!hooks.run_elevated({"--update-service"})) {
        return fail(
            "Приложение обновлено, но обновление службы не завершено. Разрешите запрос системы "
            "или повторите в Настройках → Обновить системную службу.");
    }
    // Checks at once, then after each of up to 150 pauses. Time spent inside the checks is not
    // counted towards the 15 s.
    for (auto waited = 0ms; waited <= kReadyLimit; waited += kReadyPoll) {
        if (waited > 0ms) {
            hooks.sleep(kReadyPoll);
        }
        if (installed_service_version() != hooks.own_version || !hooks.running()) {
            continue;
        }
        // Without settings loaded beforehand there is no host state to compare, so version and a
        // running service are enough.
        if (!before) {
            return {};
        }
        const auto status = unattended::read_system_host_status();
        // A report stamped before started_ms may come from the former host process and proves
        // nothing about the new one.
        if (!status || status->version != hooks.own_version || status->updated_ms < started_ms ||
            !status->online) {
            continue;
        }
        const auto after = QV_TRY(unattended::load_system_host_settings());
        if (after.owner == before->owner && after.key == before->key &&
            after.permanent == before->permanent) {
            return {};
        }
        return fail("Настройки системного хоста изменились во время обновления");
    }
    return fail(
        "Файл службы обновлён, но её готовность ещё не подтверждена. Проверьте статус "
        "подключения.");
}

Result<std::optional<std::string>> sync_service_update(const ServiceUpdateHooks& hooks) {
    if (!hooks.installed()) {
        return std::optional<std::string>{};
    }
    const auto marker = QV_TRY(service_update_marker_path());
    // A marker with this version means an earlier attempt did not finish well, so the user is not
    // asked again until the version changes.
    if (auto tried = os::read_state_file(marker); tried && *tried && **tried == hooks.own_version) {
        return std::optional<std::string>{};
    }
    const auto installed = installed_service_version();
    // An unknown installed version does not stop the update; an equal or newer one does.
    if (installed && !newer(hooks.own_version, *installed)) {
        return std::optional<std::string>{};
    }
    if (auto status = unattended::read_system_host_status(); status && status->session) {
        const uint64_t now = hooks.now_ms();
        // A report stamped in the future gets age 0 instead of wrapping round, and so counts as
        // fresh. At age 4999 ms the update is deferred, at 5000 it goes ahead. Deferring leaves no
        // marker, so a later call can try again.
        const uint64_t age = now > status->updated_ms ? now - status->updated_ms : 0;
        if (age < kDeferFreshMs) {
            return std::optional<std::string>(
                "Обновление службы отложено до завершения входящих сеансов.");
        }
    }
    QV_TRY(os::open_owned_folder(marker.parent_path(), ::geteuid(), 0700));
    // Must precede the elevated run: an error returned from there leaves the marker behind, which
    // is what prevents a repeat.
    QV_TRY(os::write_file_atomic(marker, hooks.own_version));
    log_info(kServiceUpdateLogTarget, "обновляю установленную службу {} → {}",
             installed.value_or("старая версия"), hooks.own_version);
    QV_TRY(update_service_elevated(hooks));
    std::error_code ignored;
    std::filesystem::remove(marker, ignored);
    return std::optional<std::string>(
        fmt::format("Системная служба обновлена до {}.", hooks.own_version));
}

}  // namespace quorvane::service
