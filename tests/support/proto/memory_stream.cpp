/*
 * Serves reads from the input vector through a moving read position and collects writes in a
 * separate one. A read past the end returns fewer bytes, down to 0, without waiting or failing.
 */
#include "support/proto/memory_stream.h"

#include <algorithm>

namespace quorvane::test {

asio::awaitable<Result<size_t>> MemoryStream::read_until_full(std::span<uint8_t> buffer) {
    const size_t available = std::min(buffer.size(), unread());
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(read_pos_), available, buffer.begin());
    read_pos_ += available;
    co_return available;
}

asio::awaitable<Status> MemoryStream::write_all(std::span<const uint8_t> bytes) {
    output_.insert(output_.end(), bytes.begin(), bytes.end());
    ++write_calls_;
    co_return Status{};
}

}  // namespace quorvane::test
