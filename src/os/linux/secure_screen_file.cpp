// The seqlock below needs its fence, which ThreadSanitizer cannot model;
// its writer is another process, whose stores it never sees anyway.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "os/linux/secure_screen_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/log.h"
#include "common/system_error.h"
#include "common/unique_fd.h"

namespace quorvane::os {
namespace {

namespace layout = quorvane::proto::secure_screen;

// Bounds the time a read can take while the writer keeps changing the picture.
constexpr int kAttempts = 3;

// The acquire load pairs with the writer's release store of the even value: a reader that sees
// that value also sees the header and pixels stored before it.
uint64_t load_seq(const uint8_t* data) {
    // The writer updates the sequence word atomically; the mapping is page
    // aligned, so the word is naturally aligned.
    const auto* word = reinterpret_cast<const uint64_t*>(data + layout::kSeqOffset);
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

// Copies the header out of the shared mapping first, so the checks and the later use work on the
// same values even if the writer changes the file in between.
quorvane::proto::SecureScreenHeader load_header(const uint8_t* data) {
    std::array<uint8_t, layout::kHeaderSize> bytes;
    std::memcpy(bytes.data(), data, bytes.size());
    return quorvane::proto::read_secure_screen_header(bytes);
}

// The header describes a picture within range that lies inside the mapping.
bool fits(const quorvane::proto::SecureScreenHeader& header, size_t mapped) {
    if (header.present == 0 || !quorvane::proto::secure_screen_header_in_bounds(header)) {
        return false;
    }
    // The product is taken in 64 bits: 65536 rows of 65536 bytes would wrap to 0 in 32 bits and
    // pass the comparison.
    const uint64_t pixel_bytes = uint64_t{header.height} * uint64_t{header.stride};
    return uint64_t{layout::kHeaderSize} + pixel_bytes <= uint64_t{mapped};
}

}  // namespace

Result<SecureScreenSection> SecureScreenSection::open(const std::filesystem::path& folder) {
    const auto path = folder / kSecureScreenFileName;
    // Non-blocking, so a FIFO put in its place cannot hold the capture thread.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // Saved at once, because building the message may change errno. Only a missing file
        // becomes NotFound, which read_secure_frame passes over without logging.
        const int error = errno;
        return fail(
            Error(os_error_text(error), error == ENOENT ? ErrorKind::NotFound : ErrorKind::Io)
                .context(path.string()));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return fail(Error(os_error_text(errno)).context(path.string()));
    }
    if (!S_ISREG(info.st_mode)) {
        return failf("{}: не обычный файл", path.string());
    }
    if (info.st_uid != 0) {
        return failf("{}: владелец {} вместо root", path.string(), info.st_uid);
    }
    const unsigned mode = info.st_mode & 07777;
    // Any bit outside the allowed ones is refused: 0600 passes, while 0644 leaves 04 and fails.
    // The 07777 mask brings the setuid, setgid and sticky bits into the test.
    if ((mode & ~kSecureScreenMode) != 0) {
        return failf("{}: права {:04o} шире {:04o}", path.string(), mode, kSecureScreenMode);
    }
    // st_size is a signed 64-bit count: compare it as such before narrowing.
    const int64_t file_size = info.st_size;
    if (file_size < static_cast<int64_t>(layout::kHeaderSize)) {
        return failf("{}: {} байт, меньше заголовка", path.string(), file_size);
    }
    // A longer file is mapped only up to the section size; a shorter one is mapped as it is, and
    // fits() then refuses pictures that reach past its end.
    const size_t size = static_cast<uint64_t>(file_size) > uint64_t{layout::kSectionSize}
                            ? layout::kSectionSize
                            : static_cast<size_t>(file_size);
    // The mapping stays valid after fd is closed on return. MAP_SHARED makes the writer's later
    // changes visible to it.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) {
        return fail(Error(os_error_text(errno)).context(path.string()));
    }
    return SecureScreenSection(static_cast<const uint8_t*>(data), size);
}

// The source is left with a null pointer, so its destructor unmaps nothing; such an object must
// not be read.
SecureScreenSection::SecureScreenSection(SecureScreenSection&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecureScreenSection& SecureScreenSection::operator=(SecureScreenSection&& other) noexcept {
    if (this != &other) {
        if (data_) {
            ::munmap(const_cast<uint8_t*>(data_), size_);
        }
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecureScreenSection::~SecureScreenSection() {
    if (data_) {
        ::munmap(const_cast<uint8_t*>(data_), size_);
    }
}

SecureScreenFrame SecureScreenSection::read() const {
    using State = SecureScreenFrame::State;
    SecureScreenFrame frame;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const uint64_t seq = load_seq(data_);
        // An odd value means a change is under way, so the call returns without copying anything.
        if (seq % 2 != 0) {
            frame.state = State::Busy;
            return frame;
        }
        const auto header = load_header(data_);
        // The verdict is only remembered here: a header caught halfway through a change can look
        // out of range, so it counts only once the sequence has proved unchanged.
        const bool usable = fits(header, size_);
        if (usable) {
            frame.pixels.resize(static_cast<size_t>(uint64_t{header.height} * header.stride));
            std::memcpy(frame.pixels.data(), data_ + layout::kHeaderSize, frame.pixels.size());
        }
        // Keeps the copies above from being ordered after the second load of the sequence;
        // otherwise a torn copy could pass the comparison.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (load_seq(data_) != seq) {
            continue;  // the writer changed the file meanwhile: what was read may be torn
        }
        if (!usable) {
            // An earlier attempt may have left pixels in the frame before the picture was
            // withdrawn.
            frame.pixels.clear();
            frame.state = State::NotPresent;
            return frame;
        }
        frame.state = State::Frame;
        frame.seq = seq;
        frame.width = header.width;
        frame.height = header.height;
        frame.stride = header.stride;
        return frame;
    }
    // Every attempt was overtaken by the writer. The last copy may mix two pictures, so it is
    // dropped.
    frame.pixels.clear();
    frame.state = State::Busy;
    return frame;
}

SecureScreenFrame read_secure_frame(const std::filesystem::path& folder) {
    auto section = SecureScreenSection::open(folder);
    if (!section) {
        if (!section.error().is(ErrorKind::NotFound)) {
            log_debug("quorvane::os::secure_screen", "файл защищённого экрана не подходит: {}",
                      section.error().full());
        }
        return {};
    }
    return section->read();
}

}  // namespace quorvane::os
