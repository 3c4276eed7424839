// The seqlock below needs its fence, which ThreadSanitizer cannot model; its readers are
// other processes, whose loads it never sees anyway.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "os/linux/secure_screen_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "os/linux/secure_screen_file.h"
#include "proto/secure_screen.h"

namespace quorvane::os {
namespace {

namespace layout = quorvane::proto::secure_screen;

// The mapping starts on a page boundary, and the atomic accesses need this word to be aligned to 8
// bytes.
uint64_t* seq_word(uint8_t* data) {
    return reinterpret_cast<uint64_t*>(data + layout::kSeqOffset);
}

// Writes the lowest byte first whatever the machine's byte order: 640 (0x280) becomes 80 02 00 00.
void store_u32(uint8_t* data, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

Error creation_error(std::string what) {
    return Error(std::move(what)).context("память кадра экрана входа или блокировки");
}

}  // namespace

Result<SecureScreenWriter> SecureScreenWriter::create(int folder_fd, gid_t reader_group) {
    // Removing the old name leaves existing mappings of the old file intact; their readers see the
    // new one only after opening it again. A name that does not exist is fine.
    if (::unlinkat(folder_fd, kSecureScreenFileName, 0) != 0 && errno != ENOENT) {
        return fail(creation_error(os_error_text(errno)));
    }
    const UniqueFd fd(::openat(folder_fd, kSecureScreenFileName,
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return fail(creation_error(os_error_text(errno)));
    }
    // The file stays 0600 until its group is set, so the group's read right never goes to the
    // wrong group. fchmod sets the exact mode regardless of the umask, and ftruncate fills the
    // file with zeros, so the sequence starts at 0.
    if (::fchown(fd.get(), 0, reader_group) != 0 || ::fchmod(fd.get(), kSecureScreenMode) != 0 ||
        ::ftruncate(fd.get(), static_cast<off_t>(layout::kSectionSize)) != 0) {
        return fail(creation_error(os_error_text(errno)));
    }
    void* data =
        ::mmap(nullptr, layout::kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) {
        return fail(creation_error("не отобразилась память кадра"));
    }
    SecureScreenWriter writer(static_cast<uint8_t*>(data));
    // The first change takes the sequence from 0 through 1 to 2.
    writer.clear();
    return writer;
}

// A moved-from writer has no mapping left; it may only be destroyed or assigned to.
SecureScreenWriter::SecureScreenWriter(SecureScreenWriter&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)) {}

SecureScreenWriter& SecureScreenWriter::operator=(SecureScreenWriter&& other) noexcept {
    if (this != &other) {
        if (data_) {
            ::munmap(data_, layout::kSectionSize);
        }
        data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
}

SecureScreenWriter::~SecureScreenWriter() {
    if (data_) {
        ::munmap(data_, layout::kSectionSize);
    }
}

uint64_t SecureScreenWriter::seq() const {
    return __atomic_load_n(seq_word(data_), __ATOMIC_ACQUIRE);
}

template <class Write>
void SecureScreenWriter::change(Write&& write) {
    // A separate load and store, not an atomic increment: two changes running at once could take
    // the same odd value, so calls must not overlap.
    const uint64_t current = __atomic_load_n(seq_word(data_), __ATOMIC_RELAXED);
    // From 4 the sequence goes to 5 and ends at 6. From an odd 5 it goes to 7 and ends at 8, so
    // the value always moves on and a reader that compares it notices.
    const uint64_t odd = current % 2 != 0 ? current + 2 : (current | 1);
    __atomic_store_n(seq_word(data_), odd, __ATOMIC_RELAXED);
    // The odd value must be visible before any header or pixel byte changes.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    write();
    // The release order makes all that write() stored visible to a reader that loads this even
    // value.
    __atomic_store_n(seq_word(data_), odd + 1, __ATOMIC_RELEASE);
}

// Pixel bytes stay as they are; the reader ignores them while present is 0.
void SecureScreenWriter::clear() {
    change([&] {
        store_u32(data_, layout::kWidthOffset, 0);
        store_u32(data_, layout::kHeightOffset, 0);
        store_u32(data_, layout::kStrideOffset, 0);
        store_u32(data_, layout::kPresentOffset, 0);
    });
}

bool SecureScreenWriter::publish(uint32_t width, uint32_t height, std::span<const uint8_t> pixels) {
    // A refusal comes before change(), so the sequence and the picture shown until now stay
    // untouched.
    if (width < 1 || width > layout::kMaxWidth || height < 1 || height > layout::kMaxHeight) {
        return false;
    }
    const size_t bytes = size_t{width} * height * layout::kBytesPerPixel;
    if (pixels.size() < bytes) {
        return false;
    }
    change([&] {
        store_u32(data_, layout::kWidthOffset, width);
        store_u32(data_, layout::kHeightOffset, height);
        store_u32(data_, layout::kStrideOffset, width * 4);
        store_u32(data_, layout::kPresentOffset, 1);
        uint8_t* out = data_ + layout::kHeaderSize;
        std::memcpy(out, pixels.data(), bytes);
        // Alpha is the fourth byte of each pixel: for a 2 × 1 picture of 8 bytes these are bytes 3
        // and 7. It is set within the change, so no reader accepts a copy with the source's alpha.
        for (size_t i = 3; i < bytes; i += 4) {
            out[i] = 255;
        }
    });
    return true;
}

}  // namespace quorvane::os
