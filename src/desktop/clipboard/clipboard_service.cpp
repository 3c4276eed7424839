#include "desktop/clipboard/clipboard_service.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "common/runtime/thread.h"
#include "desktop/clipboard/status.h"
#include "os/x11/clipboard_x11.h"

namespace quorvane::clipboard {
namespace {

using namespace std::chrono_literals;

constexpr auto kWatchPeriod = 300ms;
constexpr int kWriteAttempts = 11;
constexpr auto kWriteRetry = 100ms;

}  // namespace

ClipboardWorker::ClipboardWorker(os::SystemClipboard& clipboard, ClipboardService& service)
    : clipboard_(clipboard), service_(service) {}

void ClipboardWorker::publish(std::optional<OutgoingTransfer> outgoing, bool from_remote) {
    const uint64_t generation = service_.generation->fetch_add(1) + 1;
    service_.published.send_replace(std::make_shared<const ClipboardShared>(
        ClipboardShared{std::move(outgoing), generation, from_remote}));
}

void ClipboardWorker::on_error(const Error& error) {
    const PublishedClipboard current = service_.published.borrow();
    if ((current && current->outgoing) || service_.generation->load() == 0) {
        publish(std::nullopt, false);
        last_fingerprint_.reset();
    }
    const std::string text = error.full();
    if (text == last_error_) {
        return;
    }
    report_clipboard_error(text);
    last_error_ = text;
}

void ClipboardWorker::watch() {
    const uint32_t sequence = clipboard_.sequence_number();
    if (sequence == last_sequence_) {
        return;
    }
    auto read = read_clipboard(clipboard_);
    if (!read) {
        on_error(read.error());
        return;
    }
    if (!*read) {
        return;  // cannot be told now; looked at again on the next pass
    }
    last_sequence_ = sequence;
    const ClipboardFingerprint fingerprint = clipboard_fingerprint(**read);
    if (fingerprint == last_fingerprint_) {
        return;
    }
    // A copy made here: the received files are no longer what the clipboard holds.
    on_clipboard_.reset();
    auto prepared = prepare_outgoing(**read);
    last_fingerprint_ = fingerprint;
    if (prepared) {
        publish(std::move(*prepared), false);
        last_error_.clear();
        return;
    }
    publish(std::nullopt, false);
    on_error(prepared.error());
}

void ClipboardWorker::serve(ClipboardWriteRequest request) {
    if (request.reply.is_closed()) {
        return;
    }
    watch();
    if (request.reply.is_closed()) {
        return;
    }
    if (request.generation != service_.generation->load()) {
        (void)request.reply.send(false);
        return;
    }
    Result<uint32_t> written = fail("not written");
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(kWriteRetry);
        }
        written = write_clipboard(clipboard_, request.content);
        if (written) {
            break;
        }
    }
    if (!written) {
        (void)request.reply.send(std::unexpected(written.error()));
        return;
    }
    if (request.received_folder) {
        request.received_folder->keep();
    }
    on_clipboard_ = std::move(request.received_folder);
    // Our own write must not come back as a local copy: remember what the clipboard now holds.
    last_sequence_ = *written;
    ClipboardContent now = request.content;
    // A read after another program's copy would take that copy for our own write, and the copy
    // would never be sent: such a read counts as failed, and the next look publishes the copy.
    if (auto back = read_clipboard(clipboard_);
        back && *back && clipboard_.sequence_number() == *written) {
        now = std::move(**back);
    }
    last_fingerprint_ = clipboard_fingerprint(now);
    auto prepared = prepare_outgoing(now);
    publish(prepared ? std::optional(std::move(*prepared)) : std::nullopt, true);
    (void)request.reply.send(true);
}

ClipboardService& start_clipboard_service(os::SystemClipboard& clipboard) {
    auto [requests, incoming] = make_unbounded_channel<ClipboardWriteRequest>();
    auto [published, first_reader] =
        make_watch<PublishedClipboard>(std::make_shared<const ClipboardShared>(ClipboardShared{}));
    // Gone before the worker starts: it would count as a transport that listens, and the worker
    // would take the clipboard's content before any session for one copied since.
    first_reader = {};
    // Never destroyed: the worker thread runs until the process ends.
    auto* service = new ClipboardService{std::move(requests), std::move(published),
                                         std::make_shared<std::atomic<uint64_t>>(0)};
    spawn_thread("clipboard-os", [service, &clipboard, incoming = std::move(incoming)]() mutable {
        ClipboardWorker worker(clipboard, *service);
        for (;;) {
            if (service->published.receiver_count() > 0) {
                worker.watch();
            }
            auto request = incoming.blocking_recv_for(kWatchPeriod);
            if (!request) {
                return;
            }
            if (*request) {
                worker.serve(std::move(**request));
            }
        }
    }).detach();
    return *service;
}

ClipboardService& clipboard_service_for(os::SystemClipboard& clipboard) {
    static std::mutex mutex;
    static std::map<os::SystemClipboard*, ClipboardService*> services;
    std::lock_guard lock(mutex);
    auto& service = services[&clipboard];
    if (service == nullptr) {
        service = &start_clipboard_service(clipboard);
    }
    return *service;
}

ClipboardService& clipboard_service() {
    return clipboard_service_for(os::system_clipboard());
}

}  // namespace quorvane::clipboard
