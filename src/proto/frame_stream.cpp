/*
 * Turns a short read into an error for callers that need the whole buffer; transport errors pass
 * through unchanged, and an empty buffer cannot fail as short.
 */
#include "proto/frame_stream.h"

#include "common/runtime/errors.h"

namespace quorvane::proto {

asio::awaitable<quorvane::Status> FrameInput::read_exact(std::span<uint8_t> buffer) {
    auto read = co_await read_until_full(buffer);
    if (!read) {
        co_return quorvane::fail(std::move(read).error());
    }
    if (*read < buffer.size()) {
        co_return quorvane::fail(quorvane::early_eof());
    }
    co_return quorvane::Status{};
}

}  // namespace quorvane::proto
