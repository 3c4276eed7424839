// The machine data folder's files: written whole through a folder descriptor, given their
// owner and mode before any byte reaches the target name, and never through a link.
//
// The owner of a file is a user of this machine, written as the decimal user ID ("1000"):
// root always has access; a file with an owner belongs to that user (mode 0600), one without
// belongs to root. A folder with an owner stays root's, lends the owner's primary group the
// right to add files (01770, so nobody removes another's files); one without is root's alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace quorvane::os {

// The owner text as a user ID: 1 to 10 decimal digits naming an ID below 2^32 − 1.
std::optional<uid_t> parse_owner_text(std::string_view owner);

// Writes `bytes` to a new file beside `target` ("<stem>.<pid>.<random>.tmp"), created with
// O_EXCL|O_NOFOLLOW relative to the parent folder's descriptor, gives it its owner and mode,
// flushes it and renames it over `target`. On any failure the temporary file is removed and
// the target keeps its old content. Errors: "папка настроек" (no parent), the link text of
// `ensure_not_link`, "SID владельца" (owner text), or the system's text.
Status write_file_secure(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                         std::optional<std::string_view> owner);

// The same for a record that holds no secret (the installed service's version): root's, and
// readable by everybody (0644).
Status write_readable_file(const std::filesystem::path& target, std::span<const uint8_t> bytes);

// Gives an existing file or folder its owner and mode as above, without following a link.
Status secure_path_acl(const std::filesystem::path& path, std::optional<std::string_view> owner,
                       bool folder);

// Fails with "{} — ссылка; установка остановлена" when `path` itself is a symbolic link;
// a path that cannot be examined (a missing one included) passes.
Status ensure_not_link(const std::filesystem::path& path);

// The owner text of the user this process runs as.
Result<std::string> current_user_sid();

// Reads the open file `fd` from its position to its end when that is at most `limit` bytes;
// nothing when it holds more (one byte past the limit is read, never the rest).
Result<std::optional<std::string>> read_up_to(int fd, size_t limit);

// Opens `name` in the folder `folder_fd` for reading without following a link, and reads it
// only when it is a regular file owned by `owner` and nobody else may write, at most `limit`
// bytes (a larger file is `TooLarge`). A missing file gives nothing. Root's files count as
// anybody else's: in a folder of a user's, a file of root's is one the user linked there.
struct OwnedFileRead {
    enum class State { Missing, Foreign, TooLarge, Read };
    State state = State::Missing;
    std::string content;
    uid_t file_owner = 0;
};
Result<OwnedFileRead> read_owned_file(int folder_fd, const std::string& name, uid_t owner,
                                      size_t limit);

}  // namespace quorvane::os
