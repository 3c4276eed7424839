// The writing side of the secure frame file: the input broker (root) creates it in its
// runtime folder, owned by root with the reading host's group (0640), maps it once and
// publishes the greeter's or the lock screen's pixels under the sequence protocol.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>

#include "common/error.h"

namespace quorvane::os {

class SecureScreenWriter {
  public:
    // Replaces any file of that name in the folder `folder_fd` with a new one of the section's
    // size (O_EXCL|O_NOFOLLOW), owned by root and `reader_group`, mode 0640, mapped for
    // writing and cleared.
    static Result<SecureScreenWriter> create(int folder_fd, gid_t reader_group);

    SecureScreenWriter(SecureScreenWriter&& other) noexcept;
    SecureScreenWriter& operator=(SecureScreenWriter&& other) noexcept;
    SecureScreenWriter(const SecureScreenWriter&) = delete;
    SecureScreenWriter& operator=(const SecureScreenWriter&) = delete;
    ~SecureScreenWriter();

    // No picture: width, height, stride and present all 0.
    void clear();
    // A picture of width × height BGRA pixels, rows of exactly 4 × width bytes, top row first;
    // alpha is set to 255. Sizes outside 1..3840 × 1..2160 or a short buffer publish nothing
    // and give false.
    bool publish(uint32_t width, uint32_t height, std::span<const uint8_t> pixels);

    uint64_t seq() const;

  private:
    explicit SecureScreenWriter(uint8_t* data) : data_(data) {}
    // Runs `write` between the odd and the even store of the sequence word.
    template <class Write>
    void change(Write&& write);

    uint8_t* data_ = nullptr;
};

}  // namespace quorvane::os
