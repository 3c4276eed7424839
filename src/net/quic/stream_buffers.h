// The byte queues of one stream: received data waiting for its reader, and
// written data waiting to be sent and acknowledged. Sent bytes stay where they
// are until acknowledged, since the transport may send them again.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace quorvane::net::quic {

class RecvBuffer {
  public:
    void push(std::span<const uint8_t> bytes);
    size_t size() const { return size_; }
    // Copies up to out.size() bytes into out and drops them; returns the count.
    size_t read_into(std::span<uint8_t> out);
    // Takes up to `max` bytes as one piece.
    std::vector<uint8_t> take(size_t max);
    // Drops everything; returns how many bytes were dropped.
    size_t clear();

  private:
    static constexpr size_t kBlock = 64 * 1024;
    std::deque<std::vector<uint8_t>> chunks_;
    size_t front_offset_ = 0;
    size_t size_ = 0;
};

class SendBuffer {
  public:
    // Appends bytes; returns the count appended.
    void append(std::span<const uint8_t> bytes);
    // Offsets in the stream: all bytes written, and those handed to the transport.
    uint64_t end() const { return end_; }
    uint64_t sent() const { return sent_; }
    uint64_t acked() const { return acked_; }
    bool has_unsent() const { return sent_ < end_; }
    // Fills `out` with the unsent bytes from `sent()` on; returns the count of
    // vectors and the bytes they hold.
    size_t unsent(std::span<ngtcp2_vec> out, size_t& bytes) const;
    void mark_sent(size_t bytes);
    // The transport acknowledged [offset, offset + length); bytes before the
    // acknowledged offset are released.
    void acknowledge(uint64_t offset, uint64_t length);
    // Bytes written and not acknowledged.
    uint64_t outstanding() const { return end_ - acked_; }
    void clear();

  private:
    static constexpr size_t kMinChunk = 16 * 1024;
    static constexpr size_t kMaxChunk = 1024 * 1024;

    std::deque<std::vector<uint8_t>> chunks_;
    uint64_t base_ = 0;  // stream offset of chunks_.front()[0]
    uint64_t end_ = 0;
    uint64_t sent_ = 0;
    uint64_t acked_ = 0;
    // Where `sent_` lies: chunk index and position inside it.
    size_t cursor_chunk_ = 0;
    size_t cursor_pos_ = 0;
};

}  // namespace quorvane::net::quic
