// Sending one clipboard transfer to the peer on a stream of its own: the offer, the content
// in pieces under a stall deadline each, the digest, and then the peer's reply. Files are
// read as they are sent and refused when they change meanwhile.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/clipboard/rich_content.h"
#include "net/catalog/sha256.h"
#include "proto/clipboard_records.h"
#include "proto/frame_stream.h"

namespace quorvane::clipboard {

namespace error_kind_names {
inline constexpr ErrorKind::Name clipboard_refused{"clipboard refused"};
}  // namespace error_kind_names

// The receiver answered that it did not take the transfer; the error's text is its reason.
inline constexpr ErrorKind kClipboardRefused{error_kind_names::clipboard_refused};

// The running digest of a transfer's content. It is taken on both ends for every byte, so it
// must keep up with the link: this one uses the processor's SHA instructions.
using TransferDigest = net::catalog::Sha256;

// A content ready to go: its offer and where the bytes come from.
struct OutgoingTransfer {
    proto::ClipboardOffer offer;
    // Text and picture content.
    std::vector<uint8_t> bytes;
    // Files: the local path of each entry of the offer, same order.
    std::vector<std::filesystem::path> sources;
};

// Holds an offer to the transfer limits, the same at both ends; gives the content bytes that
// follow it.
Result<uint64_t> check_offer(const proto::ClipboardOffer& offer);

// Holds the content to the transfer limits and collects a file list.
Result<OutgoingTransfer> prepare_outgoing(const ClipboardContent& content);

struct SendOptions {
    std::chrono::steady_clock::duration wait = std::chrono::seconds(15);
};

// Writes offer, content and digest; the caller then ends its send half.
asio::awaitable<Status> send_transfer(proto::FrameOutput& out, const OutgoingTransfer& transfer,
                                      SendOptions options = {});

// Reads the receiver's reply; a refusal fails with the receiver's text. A file list that
// arrived is reported on the status line.
asio::awaitable<Status> read_transfer_reply(proto::FrameInput& in, const OutgoingTransfer& transfer,
                                            SendOptions options = {});

// The reply to a received transfer: written, not written (the clipboard changed meanwhile)
// or the error, cut to 400 characters.
proto::ClipboardReply reply_for(const Result<bool>& outcome);

}  // namespace quorvane::clipboard
