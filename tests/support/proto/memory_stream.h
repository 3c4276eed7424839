// A byte stream in memory for frame tests: reads take from a buffer filled in
// advance, writes append to another. Its end is the end of that buffer, as a
// stream that finished there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/frame_stream.h"

namespace quorvane::test {

class MemoryStream : public quorvane::proto::FrameStream {
  public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<uint8_t> input) : input_(std::move(input)) {}

    void feed(std::span<const uint8_t> bytes) {
        input_.insert(input_.end(), bytes.begin(), bytes.end());
    }

    asio::awaitable<Result<size_t>> read_until_full(std::span<uint8_t> buffer) override;
    asio::awaitable<Status> write_all(std::span<const uint8_t> bytes) override;

    // Bytes not read yet.
    size_t unread() const { return input_.size() - read_pos_; }
    const std::vector<uint8_t>& written() const { return output_; }
    size_t write_calls() const { return write_calls_; }

  private:
    std::vector<uint8_t> input_;
    size_t read_pos_ = 0;
    std::vector<uint8_t> output_;
    size_t write_calls_ = 0;
};

}  // namespace quorvane::test
