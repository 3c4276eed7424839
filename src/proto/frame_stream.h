// The two halves of a byte stream that frames travel on (a QUIC stream, a
// test stream in memory). Each half has at most one user at a time.
#pragma once

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "common/error.h"

namespace quorvane::proto {

class FrameInput {
  public:
    virtual ~FrameInput() = default;
    // Reads until `buffer` is full or the stream has ended, and gives how many
    // bytes were read: fewer than asked only when the stream ended first. A
    // reset or lost connection fails with the transport's error.
    virtual asio::awaitable<quorvane::Result<size_t>> read_until_full(
        std::span<uint8_t> buffer) = 0;
    // Fills `buffer` completely. A stream that ends first fails with
    // "early eof" (ErrorKind::EarlyEof).
    asio::awaitable<quorvane::Status> read_exact(std::span<uint8_t> buffer);
};

class FrameOutput {
  public:
    virtual ~FrameOutput() = default;
    // Completes when every byte is accepted, or fails with the transport's error.
    virtual asio::awaitable<quorvane::Status> write_all(std::span<const uint8_t> bytes) = 0;
};

// Both halves in one object, as a bidirectional stream offers them.
class FrameStream : public FrameInput, public FrameOutput {};

}  // namespace quorvane::proto
