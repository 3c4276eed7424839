/*
 * Passes paging and writeback hints to the kernel, ignoring the results.
 */
#include "os/linux/transfer_hints.h"

#include <fcntl.h>
#include <sys/mman.h>

namespace quorvane::os {

namespace {

// The masks below need a power of two.
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

}  // namespace

void prefer_huge_pages(void* data, size_t size) {
    // Rounds the start up and the end down: 6 MiB starting at address 3 MiB gives 4 to 8 MiB.
    const auto start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (start + size) & ~(kHugePage - 1);
    if (data == nullptr || end <= first) {
        return;
    }
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void start_writeback(int fd, uint64_t offset, uint64_t length) {
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
}

}  // namespace quorvane::os
