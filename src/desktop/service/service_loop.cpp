/*
 * Decides on each tick which children should run and brings them in line with that. A tick serves
 * the broker's requests, checks for a long gap, looks up the active session and then tends the
 * broker and the system host in turn. Both go through start_child and stop_child, which keep a
 * child's process and session set or cleared together. The clock reading of the previous tick and
 * the broker's last sign of life carry over between ticks.
 */
#include "desktop/service/service_loop.h"

#include "common/log.h"

namespace quorvane::service {

// The clock is read through hooks_, not the parameter, which has been moved from by then; this
// needs hooks_ declared before previous_tick_.
ServiceLoop::ServiceLoop(ServiceHooks hooks)
    : hooks_(std::move(hooks)), previous_tick_(hooks_.boottime()) {}

ServiceLoop::~ServiceLoop() {
    stop_children();
}

// Does nothing for an empty child. One that fails to stop in time is logged and let go all the
// same, so the slot is free afterwards.
void ServiceLoop::stop_child(Child& child) {
    if (child.process && !child.process->stop()) {
        log_warn(kServiceLogTarget, "дочерний процесс службы не завершился за 5 секунд");
    }
    child.process.reset();
    child.session.reset();
}

void ServiceLoop::stop_children() {
    stop_child(broker_);
    stop_child(host_);
}

bool ServiceLoop::start_child(Child& child, const os::ConsoleSession& session,
                              std::string_view role, bool report_failure) {
    // The former child goes first, so two of one role are not kept at once; if the spawn then
    // fails, the slot stays empty and a later tick tries again.
    stop_child(child);
    auto started = hooks_.spawn(session, role);
    if (!started) {
        if (report_failure) {
            if (role == "broker") {
                log_warn(kServiceLogTarget, "не запустил посредника ввода: {}",
                         started.error().full());
            } else {
                log_warn(kServiceLogTarget, "не запустил системный хост: {}",
                         started.error().full());
            }
        }
        return false;
    }
    child.process = std::move(*started);
    child.session = session;
    return true;
}

void ServiceLoop::tick(const BrokerRequests& requests) {
    // This is still the session found by the previous tick; before the first lookup there is none
    // and the request is dropped.
    if (requests.secure_attention && active_) {
        if (auto locked = hooks_.sessions->lock_session(active_->id); !locked) {
            log_warn(kServiceLogTarget, "экран Ctrl+Alt+Del недоступен: {}", locked.error().full());
        }
    }

    const auto now = hooks_.boottime();
    // Stores the new reading and subtracts the old one in a single step.
    const auto gap = now - std::exchange(previous_tick_, now);
    if (requests.alive) {
        broker_sign_ = now;
    }
    // After a gap of 40 s, say, the host is stopped here and started afresh by keep_system_host in
    // this same tick, provided a session with a display is active and the settings load.
    if (gap >= kSleepGap) {
        // The broker was frozen with the machine, not hung.
        broker_sign_ = now;
        log_info(kServiceLogTarget,
                 "Система возобновила работу после длительной паузы — восстанавливаю системный "
                 "хост");
        stop_child(host_);
    }

    // A restart is honoured only while the system host settings load; otherwise the request is
    // dropped.
    if (requests.restart && hooks_.settings_load()) {
        if (auto scheduled = hooks_.sessions->schedule_reboot(kRebootDelaySeconds); !scheduled) {
            log_warn(kServiceLogTarget, "перезагрузка системы: {}", scheduled.error().full());
        }
    }

    auto session = hooks_.sessions->active_session();
    if (!session) {
        log_debug(kServiceLogTarget, "активный сеанс: {}", session.error().full());
    }
    active_ = session ? *session : std::nullopt;
    // A failed lookup counts as no session, and a session without a display has nothing for the
    // children to attach to.
    if (!active_ || active_->display.empty()) {
        stop_children();
        return;
    }
    keep_broker(*active_, now);
    keep_system_host(*active_);
}

void ServiceLoop::keep_broker(const os::ConsoleSession& session, std::chrono::nanoseconds now) {
    if (broker_.process && broker_.session == session && broker_.process->running()) {
        // With the last sign at 100 s, the broker is kept at 104.9 s and replaced at 105 s.
        if (now - broker_sign_ < kBrokerSilenceLimit) {
            return;
        }
        log_warn(kServiceLogTarget, "посредник ввода не отвечает {} с — перезапускаю",
                 std::chrono::duration_cast<std::chrono::seconds>(now - broker_sign_).count());
    }
    // A new broker gets the full silence limit to give its first sign.
    broker_sign_ = now;
    // While starts keep failing, each tick tries again but only the first failure is logged; a
    // success rearms the warning.
    if (start_child(broker_, session, "broker", !broker_failure_reported_)) {
        log_info(kServiceLogTarget, "посредник ввода в сеансе {}", session.id);
        broker_failure_reported_ = false;
    } else {
        broker_failure_reported_ = true;
    }
}

void ServiceLoop::keep_system_host(const os::ConsoleSession& session) {
    if (!host_.process) {
        if (!hooks_.settings_load()) {
            return;
        }
    } else if (host_.session != session) {
        if (!hooks_.settings_load()) {
            stop_child(host_);
            return;
        }
    } else {
        const bool running = host_.process->running();
        if (!hooks_.settings_load()) {
            stop_child(host_);
            return;
        }
        // A host that has ended falls through and is started again.
        if (running) {
            return;
        }
    }
    if (start_child(host_, session, "service-host", true)) {
        log_info(kServiceLogTarget, "системный хост в сеансе {}", session.id);
    }
}

}  // namespace quorvane::service
