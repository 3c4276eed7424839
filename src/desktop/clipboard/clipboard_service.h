// The one clipboard worker of the process, thread "clipboard-os": while any transport
// listens it watches the clipboard about every 300 ms and publishes each new content, ready
// to send, to all of them at once; on request of a receiving transport it writes received
// content, unless the clipboard changed since that transfer began.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/runtime/channel.h"
#include "common/runtime/oneshot.h"
#include "common/runtime/watch.h"
#include "desktop/clipboard/rich_content.h"
#include "desktop/clipboard/send_transfer.h"
#include "os/clipboard.h"
#include "os/linux/received_folder.h"

namespace quorvane::clipboard {

// What the worker publishes; never changed once published.
struct ClipboardShared {
    // None while the clipboard cannot be read or its content cannot be sent.
    std::optional<OutgoingTransfer> outgoing;
    // The change counter's value this publication produced.
    uint64_t generation = 0;
    // Just written from a received transfer: no transport sends it back.
    bool from_remote = false;
};
using PublishedClipboard = std::shared_ptr<const ClipboardShared>;

struct ClipboardWriteRequest {
    ClipboardContent content;
    std::optional<os::ReceivedFolder> received_folder;
    // The change counter when the transfer's stream was accepted.
    uint64_t generation = 0;
    // Written, not written (the clipboard changed meanwhile), or the error.
    OneshotSender<Result<bool>> reply;
};

struct ClipboardService {
    UnboundedSender<ClipboardWriteRequest> requests;
    // Transports subscribe; the number of subscribers tells the worker whether to watch.
    WatchSender<PublishedClipboard> published;
    std::shared_ptr<std::atomic<uint64_t>> generation;
};

// The worker's state and its two jobs, on the worker's thread only.
class ClipboardWorker {
  public:
    ClipboardWorker(os::SystemClipboard& clipboard, ClipboardService& service);
    // Publishes the clipboard's content when it is new.
    void watch();
    // Writes a received content, or refuses when the clipboard changed since.
    void serve(ClipboardWriteRequest request);

  private:
    void publish(std::optional<OutgoingTransfer> outgoing, bool from_remote);
    void on_error(const Error& error);

    os::SystemClipboard& clipboard_;
    ClipboardService& service_;
    uint32_t last_sequence_ = 0xFFFFFFFF;
    std::optional<ClipboardFingerprint> last_fingerprint_;
    std::string last_error_;
    // The received folder whose files the clipboard holds now: held (in use) so that pruning
    // the cache never takes it, until the clipboard holds something else.
    std::optional<os::ReceivedFolder> on_clipboard_;
};

// Makes a service whose worker thread serves `clipboard` until the process ends.
ClipboardService& start_clipboard_service(os::SystemClipboard& clipboard);
// The service of `clipboard`, made on the first call for it. A process normally has one
// clipboard, its display's, and so one worker; a process that serves several displays gets
// one worker for each.
ClipboardService& clipboard_service_for(os::SystemClipboard& clipboard);
// The service of this process's display's clipboard.
ClipboardService& clipboard_service();

}  // namespace quorvane::clipboard
