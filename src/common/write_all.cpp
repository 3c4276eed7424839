/*
 * Loops over `write` until the span is empty, cutting off what each call accepted; an empty buffer
 * succeeds without a system call, and text goes through the byte version.
 */
#include "common/write_all.h"

#include <errno.h>
#include <unistd.h>

#include "common/system_error.h"

namespace quorvane {

Status write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // Interrupted before any byte was taken, so the same span is tried again.
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        if (written == 0) {
            // Nothing taken for a non-empty buffer: retrying would spin.
            return fail(os_error_text(EIO));
        }
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return {};
}

Status write_all(int fd, std::string_view text) {
    return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace quorvane
