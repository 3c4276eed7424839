/*
 * Moves the wake panel between its states: a selected computer with its profile, a running job and
 * the status line. start_wake selects the target, saves its profile and hands a job to a thread;
 * the job's messages come back over a channel that take_wake_update polls. The job works on its
 * own copies and never touches the panel, so nothing here takes a lock.
 */
#include "desktop/ui/wake_panel_state.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/system_error.h"
#include "net/servers.h"
#include "proto/device_id.h"

namespace quorvane::ui {

void select_wake_target(WakePanel& panel, std::string_view server, std::string_view target,
                        MonotonicInstant now) {
    const std::string key = net::computer_key(server, target);
    if (key == panel.target_key) {
        if (panel.edited) {
            return;
        }
        // Whole seconds are compared: after 1.9 s the cast gives 1 and the profile stays, from 2.0
        // s on it is read again.
        if (now < panel.last_refresh || std::chrono::duration_cast<std::chrono::seconds>(
                                            now - panel.last_refresh) < kWakeProfileReread) {
            return;
        }
    }
    net::wol::reload_wake_store(panel.store);
    panel.profile = net::wol::wake_profile_for(panel.store, key);
    // A re-read of the same computer keeps the status line, so a running job's text survives it.
    if (key != panel.target_key) {
        panel.status.clear();
        panel.edited = false;
    }
    panel.target_key = key;
    panel.last_refresh = now;
}

WakeStarter system_wake_starter() {
    WakeStarter starter;
    starter.start_thread = [](std::function<void()> body) -> Status {
        try {
            std::thread(std::move(body)).detach();
        } catch (const std::system_error& error) {
            return fail(os_error_text(error.code()));
        }
        return {};
    };
    starter.services = system_wake_job_services();
    return starter;
}

void start_wake(WakePanel& panel, const RepaintNotifier& repaint, std::string_view server,
                std::string_view target, const WakeStarter& starter) {
    if (panel.running) {
        return;  // one wake at a time
    }
    // Unsaved edits of the same computer survive this call, so the save below stores what the user
    // typed.
    select_wake_target(panel, server, target);
    if (panel.profile.mac.empty()) {
        panel.status = std::string(kWakeNoDataText);
        return;
    }
    if (auto saved = net::wol::save_wake_profile(panel.store, panel.target_key, panel.profile);
        !saved) {
        panel.status = saved.error().message();
        return;
    }
    panel.edited = false;
    auto [sender, receiver] = make_unbounded_channel<WakeJobUpdate>();
    WakeJobInputs inputs{
        panel.profile, std::string(server), proto::parse_device_id(target), std::move(sender),
        repaint,       starter.services};
    panel.running = RunningWake{panel.target_key, std::move(receiver)};
    panel.status = std::string(kWakeSearchingText);
    // std::function needs a copyable body, so the inputs sit behind a shared pointer; the body
    // moves them out and may run only once.
    auto shared = std::make_shared<WakeJobInputs>(std::move(inputs));
    auto started = starter.start_thread([shared] { wake_worker(std::move(*shared)); });
    if (!started) {
        // Nothing runs: the panel must not stay busy.
        panel.running.reset();
        panel.status = fmt::format("Не удалось начать пробуждение: {}", started.error().full());
    }
}

bool take_wake_update(WakePanel& panel) {
    if (!panel.running) {
        return false;
    }
    auto taken = panel.running->updates.try_recv();
    if (!taken) {
        panel.running.reset();  // the job ended without a last message
        return true;
    }
    // The channel is open but holds no message yet, so the job stays registered.
    if (!taken->has_value()) {
        return true;
    }
    WakeJobUpdate update = std::move(**taken);
    // Another computer may have been selected meanwhile: the text is then dropped, but `done`
    // below still frees the panel for the next wake.
    if (panel.running->job_key == panel.target_key) {
        panel.status = std::move(update.text);
    }
    if (update.done) {
        panel.running.reset();
    }
    return true;
}

}  // namespace quorvane::ui
