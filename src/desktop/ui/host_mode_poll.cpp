/*
 * Decides once a second who hosts this PC and moves the window's host state accordingly. Both
 * panels call the poll in every frame they draw; a shared time stamp in MainApp lets through one
 * pass per period. A pass delivers a finished service job, then either follows the system host
 * (own host stopped, settings kept in step, report mirrored) or hosts again. `system_host_mode`
 * remembers which side was last in force, so the one-time work of a switch is not repeated.
 */
#include "desktop/ui/host_mode_poll.h"

#include <chrono>

#include "common/log.h"
#include "desktop/service/service_files.h"
#include "desktop/tray/tray.h"
#include "desktop/ui/in_process_host.h"
#include "desktop/ui/main_app.h"
#include "desktop/ui/service_jobs.h"
#include "desktop/unattended/owner_settings.h"
#include "desktop/unattended/system_host_settings.h"
#include "net/supervision.h"

namespace quorvane::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 1s;
// Age from which an online report no longer counts: updated at 10000, it is fresh at 14999 (age
// 4999) and stale at 15000.
constexpr uint64_t kStatusFreshMs = 5000;
constexpr std::string_view kSwitchReason = "switching to system host";
constexpr const char* kNotReportedText = "Системный хост ещё не сообщил о готовности";

void stop_in_process_host(MainApp& app) {
    // Runs on every pass while the system host serves. The exchange leaves the pointer null, and
    // the tasks are cleared below, so later passes find nothing to stop.
    if (auto endpoint = std::exchange(app.host_endpoint, nullptr)) {
        quorvane::net::close_endpoint(*endpoint, kSwitchReason);
    }
    for (auto& task : app.listener_tasks) {
        task.abort();
    }
    app.listener_tasks.clear();
    if (app.registration_task) {
        app.registration_task->abort();
        app.registration_task.reset();
    }
}

void follow_system_host(MainApp& app) {
    stop_in_process_host(app);
    if (!app.system_host_mode) {
        {
            // Done once per switch. Neither mirroring nor the not-reported branch below touches
            // the listening address, so without this reset the window would go on showing its own
            // stopped host's port.
            auto status = app.host->status.lock();
            status->registration.state = host::RegistrationState::NotRegistered{};
            status->viewer_labels.reset();
            status->error.reset();
            status->listen_addr.reset();
        }
        app.host->repaint();
    }
    app.system_host_mode = true;
    tray::system_host_active() = true;
    {
        auto settings = app.config->lock();
        if (auto kept = unattended::keep_system_host_settings_in_step(
                *settings, *app.host, app.host_server, app.host_port);
            !kept) {
            app.error_line = kept.error().full();
        }
    }
    auto report = unattended::read_system_host_status();
    if (!report) {
        {
            auto status = app.host->status.lock();
            status->registration.state = host::RegistrationState::NotRegistered{};
            status->viewer_labels.reset();
            status->error = kNotReportedText;
        }
        app.host->repaint();
        return;
    }
    if (report->supervision) {
        (void)quorvane::net::set_policy(*app.host->supervision, report->supervision->policy);
    }
    mirror_system_host_status(*app.host->status.lock(), *report, unattended::unix_millis_now());
    app.host->repaint();
    if (report->id) {
        config::remember_issued_id(*app.config, app.host_server, *report->id);
    }
}

void host_again(MainApp& app) {
    if (!app.system_host_mode || app.host_endpoint) {
        return;
    }
    // Each early return from here on leaves `system_host_mode` set and `host_endpoint` empty,
    // which is what lets the next pass get beyond the check above.
    auto settings = app.config->lock();
    auto key = quorvane::net::DeviceKey::from_pkcs8(settings->key);
    if (!key) {
        return;
    }
    auto hosting = start_in_process_host(*app.runtime, app.host_port, app.host, app.host_services,
                                         app.host_server, app.config, std::move(*key));
    if (!hosting) {
        return;  // the next pass tries again
    }
    app.host_endpoint = std::move(hosting->endpoint);
    host::clear_host_status(*app.host);
    app.listener_tasks.push_back(std::move(hosting->listener));
    if (app.registration_task) {
        app.registration_task->detach();
    }
    app.registration_task = std::move(hosting->registration);
    app.system_host_mode = false;
    tray::system_host_active() = false;
}

}  // namespace

void mirror_system_host_status(host::HostDisplayStatus& status, const unattended::Status& report,
                               uint64_t now_ms) {
    if (report.id) {
        status.id = report.id;
    }
    // A session counts as at least one viewer even if the report says 0; without a session the
    // count is 0, whatever the report says.
    status.viewer_count = report.session ? std::max<uint64_t>(report.viewers, 1) : 0;
    status.viewer_labels = report.session;
    status.error = report.error;
    // A report stamped later than `now_ms` gets age 0; the unsigned subtraction would otherwise
    // wrap to a huge age.
    const uint64_t age = now_ms > report.updated_ms ? now_ms - report.updated_ms : 0;
    const bool fresh = now_ms == 0 || age < kStatusFreshMs;
    if (report.online && fresh) {
        status.registration.state = host::RegistrationState::Online{report.via_tcp};
    } else {
        status.registration.state = host::RegistrationState::NotRegistered{};
    }
}

void poll_host_mode(MainApp& app) {
    // Asked for before the period check, so frames, and with them these passes, keep coming
    // without user input.
    if (auto context = app.gui_context->get()) {
        context->request_repaint_after(
            std::chrono::duration_cast<std::chrono::milliseconds>(kPeriod));
    }
    const auto now = system_monotonic_clock().now();
    if (now - app.host_mode_checked_at < kPeriod) {
        return;
    }
    app.host_mode_checked_at = now;
    if (auto result = std::exchange(*app.service_result->lock(), std::nullopt)) {
        deliver_service_result(*result, app.error_line, app.info_line);
    }
    // While a job runs, the hosting side stays as it is.
    if (app.service_busy->load()) {
        return;
    }
    const bool active =
        unattended::load_own_system_host_settings().has_value() && service::service_running();
    app.host->system_host_ready = active;
    if (active) {
        follow_system_host(app);
    } else {
        host_again(app);
    }
}

}  // namespace quorvane::ui
