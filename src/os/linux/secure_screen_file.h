// The reading side of the secure frame file: the input broker (root) copies
// the greeter's or the lock screen's pixels into a file in its root-owned
// runtime folder; a capture thread maps it read-only and takes consistent
// copies under the writer's sequence protocol (an odd sequence value while
// the writer changes the file).
//
// The file is trusted only when it is a regular file owned by root that
// nobody but root can write and others cannot read (at most 0640); every size
// taken from it is checked against the mapped length in 64-bit arithmetic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error.h"
#include "proto/secure_screen.h"

namespace quorvane::os {

inline constexpr char kSecureScreenFolder[] = "/run/quorvane";
inline constexpr char kSecureScreenFileName[] = "secure-screen";
// Permission bits the file may carry at most.
inline constexpr unsigned kSecureScreenMode = 0640;

// One read of the section.
struct SecureScreenFrame {
    enum class State {
        NoSection,   // no file, or one that cannot be trusted or mapped: no broker runs
        NotPresent,  // the broker shows nothing, or its header is out of range
        Busy,        // the broker was writing
        Frame,       // a consistent copy
    };
    State state = State::NoSection;
    // Frame only: height × stride bytes of BGRA rows, top row first.
    std::vector<uint8_t> pixels;
    uint64_t seq = 0;  // the even sequence value under which the copy was made
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
};

// A read-only mapping of the secure frame file, released with the object.
class SecureScreenSection {
  public:
    // Opens `folder`/secure-screen without following links, checks it with
    // fstat (regular file, owner root, mode within 0640, at least a header
    // long) and maps it (at most the section size).
    static Result<SecureScreenSection> open(const std::filesystem::path& folder);

    SecureScreenSection(SecureScreenSection&& other) noexcept;
    SecureScreenSection& operator=(SecureScreenSection&& other) noexcept;
    SecureScreenSection(const SecureScreenSection&) = delete;
    SecureScreenSection& operator=(const SecureScreenSection&) = delete;
    ~SecureScreenSection();

    // Up to three attempts at a consistent copy: an odd sequence value at the
    // start of an attempt is Busy at once; a value that changed while copying
    // starts the next attempt; three changes are Busy. Never NoSection.
    SecureScreenFrame read() const;

    size_t size() const { return size_; }

  private:
    SecureScreenSection(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Opens, reads once and unmaps. A file that cannot be opened, trusted or
// mapped is NoSection.
SecureScreenFrame read_secure_frame(const std::filesystem::path& folder = kSecureScreenFolder);

}  // namespace quorvane::os
