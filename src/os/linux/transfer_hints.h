// Hints to the kernel for transfers of many megabytes. They change how fast a
// transfer goes, never what it stores; a refused hint is ignored.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane::os {

// Backs the whole 2 MiB pages inside [data, data + size) with huge pages when
// they are first touched: filling hundreds of megabytes of fresh memory page
// by page costs more than receiving them.
void prefer_huge_pages(void* data, size_t size);

// Starts writing [offset, offset + length) of `fd` to disk without waiting, so
// that the final flush of a large file finds little left to write.
void start_writeback(int fd, uint64_t offset, uint64_t length);

}  // namespace quorvane::os
