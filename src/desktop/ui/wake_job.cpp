/*
 * Runs one wake job and reports it to the panel. `wake_worker` drives the `wake_job` coroutine to
 * its end on a runtime of its own; the coroutine sends progress, and the worker then sends the
 * returned text as the final message. A repaint request follows each message, so that a frame
 * picks it up.
 */
#include "desktop/ui/wake_job.h"

#include "common/runtime/runtime.h"
#include "common/runtime/timeout.h"
#include "net/rendezvous/probe_host_routes.h"
#include "net/wol/wake_client.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::ui {

namespace {

// One online entry with this ID is enough, even if another entry for the same ID is offline.
bool reported_online(const Result<std::vector<proto::HostStatus>>& statuses, uint64_t id) {
    if (!statuses) {
        return false;  // a failed probe counts as no answer
    }
    for (const auto& status : *statuses) {
        if (status.id == id && status.online) {
            return true;
        }
    }
    return false;
}

using JobResult = std::pair<bool, std::string>;

// The flag is true for a failure, not for a success.
JobResult job_result(bool failed, std::string text) {
    return JobResult(failed, std::move(text));
}

}  // namespace

WakeJobServices system_wake_job_services() {
    WakeJobServices services;
    services.wake = [](net::wol::Profile profile) {
        return net::wol::wake_saved_computer(std::move(profile));
    };
    services.probe_host_routes = [](std::string server, std::vector<uint64_t> ids) {
        return net::rendezvous::probe_host_routes(std::move(server), std::move(ids));
    };
    return services;
}

// `updates` is a reference, so the caller must keep the sender alive until the coroutine ends;
// `wake_worker` does so by blocking on it.
asio::awaitable<std::pair<bool, std::string>> wake_job(net::wol::Profile profile,
                                                       std::optional<uint64_t> device_id,
                                                       UnboundedSender<WakeJobUpdate>& updates,
                                                       RepaintNotifier repaint, std::string server,
                                                       WakeJobServices services) {
    auto woken = co_await services.wake(std::move(profile));
    if (!woken) {
        co_return job_result(true, woken.error().full());
    }
    if (!device_id) {
        co_return job_result(false, std::move(*woken));  // an address: nothing to watch
    }
    (void)updates.send(WakeJobUpdate{false, *woken});
    repaint();
    // Taken after the wake, so the time the wake needs does not count towards the limit.
    const MonotonicInstant start = services.clock->now();
    for (;;) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::seconds>(services.clock->now() - start);
        // Checked only before a probe, in whole seconds. With the default 5 s pause and 90 s
        // limit, probes that answer at once start near 0, 5, ... 85 s, about 18 in all.
        if (waited >= services.give_up) {
            co_return job_result(false, std::string(kWakeGaveUpText));
        }
        // Not a braced list: g++ 12 cannot keep an initializer list in a coroutine frame.
        std::vector<uint64_t> ids(1, *device_id);
        auto statuses = co_await services.probe_host_routes(server, std::move(ids));
        if (reported_online(statuses, *device_id)) {
            co_return job_result(false, std::string(kWakeOnlineText));
        }
        (void)co_await sleep_for(services.probe_pause);
        // A failed send is the loop's only sign that the panel is gone, so it is noticed after the
        // current probe and pause.
        if (!updates.send(WakeJobUpdate{false, std::string(kWakeWaitingText)})) {
            co_return job_result(false, std::string());  // the panel no longer listens
        }
        repaint();
    }
}

void wake_worker(WakeJobInputs inputs) {
    std::string text;
    {
        Runtime runtime(RuntimeFlavor::CurrentThread);
        // The sender and the notifier are not moved in, because both are needed after the job.
        auto done = runtime.block_on(
            wake_job(std::move(inputs.profile), inputs.device_id, inputs.updates, inputs.repaint,
                     std::move(inputs.server), std::move(inputs.services)));
        // An error from the runtime itself also becomes text, so the panel still gets its last
        // message.
        text = done ? std::move(done->second) : done.error().full();
    }
    (void)inputs.updates.send(WakeJobUpdate{true, std::move(text)});
    inputs.repaint();
}

}  // namespace quorvane::ui
