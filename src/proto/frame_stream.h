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
    // Fills `buffer` completely. A stream that ends first fails with
    // "early eof" (ErrorKind::EarlyEof); a reset or lost connection with the
    // transport's error.
    virtual asio::awaitable<quorvane::Status> read_exact(std::span<uint8_t> buffer) = 0;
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
