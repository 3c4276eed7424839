/*
 * Lets several sessions read one monitor through a single duplication, which is looked up by
 * output name and made when absent. Opening gives a session a reference to the shared state and an
 * image buffer of its own; polling then pulls new pictures into the shared image and copies them
 * on to the session. A frame counter tells a session whether it has seen the picture, and a source
 * id whether it still belongs to the current duplication. After Lost or an error, the session must
 * be opened again.
 */
#include "desktop/capture/shared_capture.h"
#include "common/latency_trace.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/core.h>

namespace quorvane::capture {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(2);

// Ids start at 1, so the default 0 never matches a made duplication. The counter is atomic because
// callers hold different locks: the map's or one capture's.
uint64_t next_source_id() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

}  // namespace

SharedCaptures& process_shared_captures() {
    // Never destroyed: a capture thread that did not stop in time is let go,
    // and may still open or drop its capture while the process ends.
    static auto* captures = new SharedCaptures();
    return *captures;
}

Result<std::unique_ptr<os::Duplication>> start_duplication(os::DisplayServer& server,
                                                           const DisplayOutput& output,
                                                           const CaptureLog& log) {
    auto duplication = QV_TRY(server.open_duplication(output));
    log_line(log, LogLevel::Info, "quorvane::win::capture",
             fmt::format("захват: {} {}x{} на «{}»", output.shown_name(), duplication->width(),
                         duplication->height(), duplication->adapter_name()));
    return duplication;
}

Result<SessionCapture> SharedCaptures::open(os::DisplayServer& server, const DisplayOutput& output,
                                            const CaptureLog& log) {
    std::shared_ptr<SharedCapture> shared;
    {
        // Held while the duplication is made too, so two sessions opening the same monitor at once
        // can't make two. If making it fails, no entry is added.
        std::lock_guard map_lock(mutex_);
        std::erase_if(captures_, [](const auto& entry) { return entry.second.expired(); });
        if (auto it = captures_.find(output.name); it != captures_.end()) {
            shared = it->second.lock();
        }
        if (!shared) {
            auto duplication = QV_TRY(start_duplication(server, output, log));
            shared = std::make_shared<SharedCapture>();
            shared->output = output;
            shared->duplication = std::move(duplication);
            shared->source_id = next_source_id();
            captures_[output.name] = shared;
        }
    }

    std::lock_guard lock(shared->mutex);
    // The entry may outlive its duplication, since sessions that met a loss still hold it. The new
    // source id makes those sessions get Lost instead of mixing counters of two duplications.
    if (!shared->duplication) {
        auto duplication = QV_TRY(start_duplication(server, output, log));
        shared->output = output;
        shared->duplication = std::move(duplication);
        shared->source_id = next_source_id();
        shared->frame_counter = 0;
        shared->present_us = 0;
    }
    SessionCapture session;
    session.width = shared->duplication->width();
    session.height = shared->duplication->height();
    session.image.resize(session.width, session.height);
    session.source_id = shared->source_id;
    session.rect = shared->output.rect;
    session.rotation = shared->output.rotation;
    session.adapter_name = shared->duplication->adapter_name();
    session.shared = std::move(shared);
    return session;
}

size_t SharedCaptures::live_entries() {
    std::lock_guard map_lock(mutex_);
    return static_cast<size_t>(std::count_if(captures_.begin(), captures_.end(),
                                             [](const auto& e) { return !e.second.expired(); }));
}

Result<SessionCapture> open_shared_capture(SharedCaptures& captures, os::DisplayServer& server,
                                           const DisplayOutput& output, const CaptureLog& log) {
    return captures.open(server, output, log);
}

Result<NextFrame> next_shared_frame(SessionCapture& session,
                                    std::chrono::steady_clock::time_point deadline) {
    SharedCapture& shared = *session.shared;
    for (;;) {
        {
            std::unique_lock lock(shared.mutex);
            // Counters alone would not do: after a remake the count could reach the session's old
            // value again, say 5, and a new picture would pass for one already seen.
            if (!shared.duplication || shared.source_id != session.source_id) {
                return NextFrame{SharedFrame::Lost, 0};
            }
            auto acquired = shared.duplication->acquire(shared.image);
            if (!acquired) {
                // A failing duplication is dropped for all of its sessions.
                shared.duplication.reset();
                return std::unexpected(std::move(acquired).error().context("AcquireNextFrame"));
            }
            switch (acquired->outcome) {
                case os::AcquireOutcome::AccessLost:
                    shared.duplication.reset();
                    return NextFrame{SharedFrame::Lost, 0};
                case os::AcquireOutcome::NewImage:
                    shared.frame_counter += 1;
                    shared.present_us = acquired->present_us;
                    shared.changed = acquired->changed;
                    break;
                case os::AcquireOutcome::NothingNew:
                    break;
            }
            // Compared even after NothingNew, because another session's poll may have taken the
            // picture: with the counter at 8, a session at 7 still gets it here.
            if (shared.frame_counter != session.last_counter) {
                // A session that has the picture before takes only what changed; one that
                // missed a picture, or has none, takes it whole.
                const bool has_before =
                    session.last_counter != 0 && session.last_counter + 1 == shared.frame_counter;
                const os::PictureArea changed =
                    has_before ? shared.changed
                               : os::PictureArea{0, 0, shared.image.width, shared.image.height};
                session.image.copy_from(shared.image, changed);
                session.last_counter = shared.frame_counter;
                latency::mark(shared.present_us, latency::Stage::Grabbed);
                return NextFrame{SharedFrame::NewImage, shared.present_us, changed};
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return NextFrame{SharedFrame::NothingNew, 0};
        }
        // Sleeps unlocked so other sessions can poll, and never past the deadline: with 0.5 ms
        // left it asks for 0.5 ms, not 2.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kPollStep, deadline - now));
    }
}

}  // namespace quorvane::capture
