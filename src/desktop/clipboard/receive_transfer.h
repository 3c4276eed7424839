// Receiving one clipboard transfer from the peer: the offer, held to the limits before
// anything is reserved; the content, read under a stall deadline per chunk and hashed as it
// arrives; the digest; and the end of the sender's data. Files land in a fresh folder of
// the received-files cache, which goes again when anything fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/runtime/async_mutex.h"
#include "desktop/clipboard/rich_content.h"
#include "os/linux/received_folder.h"
#include "proto/frame_stream.h"

namespace quorvane::clipboard {

struct ReceivedTransfer {
    ClipboardContent content;
    // For files: the folder they were written to, removed unless kept.
    std::optional<os::ReceivedFolder> folder;
};

struct ReceiveOptions {
    // Every wait on the peer.
    std::chrono::steady_clock::duration wait = std::chrono::seconds(15);
    // The received-files cache; empty: the user's.
    std::filesystem::path cache;
    // What the cache may cost on disk.
    uint64_t cache_limit = os::kClipboardCacheLimit;
};

// Transfers of every connection of the process are received one after another.
AsyncMutex& clipboard_receive_lock();

// Takes a verified transfer while the receive lock is still held, so that transfers are
// handed on in the order they arrived; it must not wait (for another thread above all).
using ReceivedHandOver = std::function<Status(ReceivedTransfer)>;

// Reads one transfer from `in`, taking the receive lock once the offer passed its checks,
// and gives it to `hand_over`; the lock is free again when this returns, whatever the
// outcome.
asio::awaitable<Status> receive_transfer(proto::FrameInput& in, const ReceivedHandOver& hand_over,
                                         const ReceiveOptions& options);

}  // namespace quorvane::clipboard
