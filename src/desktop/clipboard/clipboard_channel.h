// The rich clipboard of one session connection, at either end: after a handshake on a stream
// of its own it sends every new local content the clipboard worker publishes, each on a new
// stream behind the session's other streams, receives and answers the peer's transfers, and
// ends quietly with the connection. A newer local content overtakes a transfer in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/runtime/task.h"
#include "desktop/clipboard/clipboard_service.h"
#include "net/endpoint.h"
#include "proto/frame_stream.h"

namespace quorvane::clipboard {

enum class ClipboardSide : uint8_t {
    Viewer = 0,  // opens the handshake stream
    Host = 1,    // accepts it
};

// Transfer streams send after the session's own streams (priority 0).
inline constexpr int kClipboardStreamPriority = -10;

struct ChannelOptions {
    // Every wait on the peer and on the worker.
    std::chrono::steady_clock::duration wait = std::chrono::seconds(15);
    // The received-files cache; empty: the user's.
    std::filesystem::path cache;
    // What the cache may cost on disk.
    uint64_t cache_limit = os::kClipboardCacheLimit;
};

// Receives one transfer and has the worker write it: written, not written (the clipboard
// changed since `generation`), or the error. Files that arrived are reported on the status line.
asio::awaitable<Result<bool>> receive_clipboard(uint64_t generation, proto::FrameInput& in,
                                                ClipboardService& service,
                                                const ChannelOptions& options);

// Runs the channel until the connection closes (success) or it fails.
asio::awaitable<Status> clipboard_channel(quorvane::net::Connection connection, ClipboardSide side,
                                          ClipboardService& service, const ChannelOptions& options);

// Starts the channel as a task of its own; a failure while the connection is still open goes
// to the status line as "Общий буфер: …". Dropping the handle stops it without a report.
TaskHandle<void> spawn_clipboard_transport(const asio::any_io_executor& executor,
                                           quorvane::net::Connection connection, ClipboardSide side,
                                           ClipboardService& service, ChannelOptions options = {});

}  // namespace quorvane::clipboard
