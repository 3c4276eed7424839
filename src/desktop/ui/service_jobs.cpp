/*
 * Runs the slow work on the system service off the window's thread and brings its outcome back as
 * a text. The start functions claim the shared busy flag and detach a thread; the job body does
 * the elevated work, leaves its text in the result slot if it has one, and clears the flag last.
 * The startup sync claims the same flag for each attempt, so it and the window's jobs exclude each
 * other. A text taken from the slot is sorted into the green or red line by its prefix.
 */
#include "desktop/ui/service_jobs.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/core.h>

#include "build_settings.h"
#include "desktop/service/input_permission.h"
#include "desktop/service/service_files.h"
#include "desktop/service/service_update.h"
#include "desktop/ui/main_app.h"
#include "desktop/unattended/owner_settings.h"
#include "desktop/unattended/system_host_hand_over.h"
#include "desktop/unattended/system_host_status.h"
#include "os/linux/known_folders.h"

namespace quorvane::ui {
namespace {

using namespace std::chrono_literals;

// With a 100 ms pause after each failed check, the service gets about 5 seconds to come up.
constexpr int kServiceRunChecks = 50;
// At the same pause, about 10 seconds for the new system host to report.
constexpr int kStatusReads = 100;
constexpr auto kPollPause = 100ms;
constexpr auto kFirstSyncWait = 3s;
constexpr auto kSyncPause = 1s;
constexpr uint64_t kStatusFreshMs = 5000;
// Has to match how the sync's text for a postponed update begins: without a match the startup sync
// would take that text for a final result and stop trying.
constexpr std::string_view kDeferredPrefix = "Обновление службы отложено";

void put_result(const ServiceResultSlot& slot, ServiceJobResult text) {
    *slot->lock() = std::move(text);
}

// The text goes in before the flag is cleared. The other way round, a new job could start and
// finish in between, and this older text would replace its result.
void finish(const ServiceResultSlot& slot, const BusyFlag& busy, ServiceJobResult text) {
    put_result(slot, std::move(text));
    busy->store(false);
}

// `start_ms` has to be read before the elevated run, so that a status reported before this install
// is not taken for its confirmation.
Status wait_for_installed_system_host(uint64_t start_ms, const SystemHostInstallHooks& hooks) {
    bool running = false;
    for (int check = 0; check < kServiceRunChecks && !running; ++check) {
        running = hooks.running();
        if (!running) {
            hooks.sleep(kPollPause);
        }
    }
    // One more look after the last pause, since the service may have come up during it.
    if (!running && !hooks.running()) {
        return fail(kSystemHostNotInstalledText);
    }
    if (!unattended::load_system_host_settings()) {
        return fail(kSystemHostNotInstalledText);
    }
    for (int read = 0; read < kStatusReads; ++read) {
        auto status = unattended::read_system_host_status();
        // With a start at 10000, a status updated at 9999 is read past and one updated at 10000
        // counts.
        if (status && status->version == build::kVersion && status->updated_ms >= start_ms &&
            !status->error) {
            return {};
        }
        hooks.sleep(kPollPause);
    }
    auto status = unattended::read_system_host_status();
    const std::string detail = status ? unattended::service_status_text(*status)
                                      : std::string(unattended::kServiceNotReadyText);
    return failf("Обновление системного хоста не подтверждено: {}", detail);
}

// Whether an automatic update now would cut incoming sessions.
bool incoming_sessions_running(const host::HostState& host) {
    // This window's own viewers are asked about only when the service is not running or its
    // settings do not load; the service's reported session is checked in either case.
    if (!(service::service_running() && unattended::load_own_system_host_settings())) {
        if (host.status.lock()->viewer_labels) {
            return true;
        }
    }
    auto status = unattended::read_system_host_status();
    if (status && status->session) {
        const uint64_t now = unattended::unix_millis_now();
        // A status from the future gets age 0 instead of wrapping round. With now at 20000, an
        // update at 16000 is 4000 ms old and its session counts; one at 15000 is 5000 ms old and
        // no longer does. A current time of 0 counts as a running session.
        const uint64_t age = now > status->updated_ms ? now - status->updated_ms : 0;
        if (now == 0 || age < kStatusFreshMs) {
            return true;
        }
    }
    return false;
}

// Tries again after a second while sessions run, another job holds the flag or the update is
// deferred. The first attempt that ends otherwise, with an error, a text or nothing to report,
// ends the thread.
void startup_service_sync(std::shared_ptr<host::HostState> host, BusyFlag busy,
                          ServiceResultSlot result) {
    std::this_thread::sleep_for(kFirstSyncWait);
    for (bool first = true;; first = false) {
        if (!first) {
            std::this_thread::sleep_for(kSyncPause);
        }
        if (incoming_sessions_running(*host)) {
            continue;
        }
        bool idle = false;
        // A failed exchange writes true into `idle`, which is why the variable is made anew on
        // each round.
        if (!busy->compare_exchange_strong(idle, true)) {
            continue;
        }
        auto outcome = service::sync_service_update(service::system_service_update_hooks());
        if (!outcome) {
            put_result(result, outcome.error().full());
        } else if (*outcome) {
            if (outcome->value().starts_with(kDeferredPrefix)) {
                // Released before the pause, so that the window's own jobs can run between two
                // attempts.
                busy->store(false);
                host::repaint_host_state(*host);
                continue;
            }
            put_result(result, std::move(**outcome));
        }
        // The repaint follows the text and the flag, so a frame drawn for it finds both up to
        // date.
        busy->store(false);
        host::repaint_host_state(*host);
        return;
    }
}

}  // namespace

SystemHostInstallHooks system_host_install_hooks() {
    return {
        .run_elevated = service::run_elevated,
        .running = service::service_running,
        .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
        .hand_over_folder = os::user_config_folder,
    };
}

Status install_system_host(const unattended::Settings& settings,
                           const SystemHostInstallHooks& hooks) {
    const uint64_t start = unattended::unix_millis_now();
    // Beside the owner's own key, which the elevated copy opens it with.
    const auto folder = QV_TRY(hooks.hand_over_folder());
    const auto path = QV_TRY(unattended::write_system_host_hand_over(settings, folder));
    const bool elevated =
        hooks.run_elevated({"--install-service", "--unattended-settings", path.string()});
    // Removed before the outcome is looked at, so a refused elevation clears the hand-over too.
    // This relies on `run_elevated` returning only when the elevated copy is done with the file.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!elevated) {
        return fail(kSystemHostNotInstalledText);
    }
    return wait_for_installed_system_host(start, hooks);
}

void system_host_install_job(unattended::Settings settings, ServiceResultSlot result,
                             BusyFlag busy) {
    auto installed = install_system_host(settings, system_host_install_hooks());
    finish(result, busy,
           installed ? std::string(kSystemHostEnabledText) : installed.error().full());
}

void service_update_job(ServiceResultSlot result, BusyFlag busy) {
    auto updated = service::update_service_elevated(service::system_service_update_hooks());
    finish(result, busy,
           updated ? fmt::format("Системная служба обновлена до {}.", build::kVersion)
                   : updated.error().full());
}

void input_service_job(std::shared_ptr<config::SharedConfig> config, ServiceResultSlot result,
                       BusyFlag busy, bool want_on) {
    // The elevated run's own success is not enough: switching on also needs the service running,
    // switching off needs it gone.
    const bool ok =
        want_on ? service::run_elevated({"--install-service"}) && service::service_running()
                : service::run_elevated({"--remove-service"}) && !service::service_installed();
    {
        // Locked only after the elevated run, so the settings stay usable while the system's
        // prompt is open.
        auto settings = config->lock();
        if (ok) {
            settings->input_service = want_on ? "on" : "off";
            (void)config::save_config(*settings);
        } else {
            put_result(result, kInputServiceRightsText);
        }
    }
    busy->store(false);
}

void start_system_host_job(MainApp& app) {
    auto settings = [&] {
        auto config = app.config->lock();
        return unattended::build_system_host_settings(*config, *app.host, app.host_server,
                                                      app.host_port);
    }();
    // Checked before the flag is claimed, so this way out has no flag to give back.
    if (!settings) {
        app.error_line = settings.error().full();
        return;
    }
    // `exchange` returns the former value: true means another job holds the flag, and storing true
    // again changes nothing for it.
    if (app.service_busy->exchange(true)) {
        return;
    }
    // The thread gets the settings and its own shared pointers, never `app` itself, so it does not
    // depend on the window's lifetime.
    std::thread(system_host_install_job, std::move(*settings), app.service_result, app.service_busy)
        .detach();
}

void start_input_service_job(MainApp& app, bool want_on) {
    if (app.service_busy->exchange(true)) {
        return;
    }
    std::thread(input_service_job, app.config, app.service_result, app.service_busy, want_on)
        .detach();
}

void start_service_update_job(MainApp& app) {
    if (app.service_busy->exchange(true)) {
        return;
    }
    std::thread(service_update_job, app.service_result, app.service_busy).detach();
}

void start_startup_service_sync(std::shared_ptr<host::HostState> host, BusyFlag busy,
                                ServiceResultSlot result) {
    std::thread(startup_service_sync, std::move(host), std::move(busy), std::move(result)).detach();
}

void deliver_service_result(const ServiceJobResult& text, std::optional<std::string>& error_line,
                            std::optional<std::string>& info_line) {
    if (service_result_succeeded(text)) {
        error_line.reset();
        info_line = text;
    } else {
        // A green line that is already there stays.
        error_line = text;
    }
}

}  // namespace quorvane::ui
