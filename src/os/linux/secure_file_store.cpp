/*
 * Replaces files as a whole and sets owner and mode on files and folders, working through open
 * descriptors so that what is checked is also what is changed. Both writers share one routine: a
 * temporary file in the target's folder gets its ownership, then the bytes, is flushed and renamed
 * over the target. One helper turns a user ID, or its absence, into owner, group and mode for new
 * files and existing paths alike. The reading half opens a named file, judges it by its descriptor
 * and only then reads, up to a byte limit.
 */
#include "os/linux/secure_file_store.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/core.h>

#include "common/random.h"
#include "common/system_error.h"
#include "common/write_all.h"

namespace quorvane::os {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kReadableFileMode = 0644;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kSharedFolderMode = 01770;

std::unexpected<Error> system_error(int code) {
    return fail(os_error_text(code));
}

// No owner text is a success holding an empty optional, which later means root; text that does not
// parse is a failure, so a bad ID never turns into root by default.
Result<std::optional<uid_t>> owner_uid(std::optional<std::string_view> owner) {
    if (!owner) {
        return std::optional<uid_t>{};
    }
    auto uid = parse_owner_text(*owner);
    if (!uid) {
        return fail("SID владельца");
    }
    return uid;
}

Result<gid_t> primary_group(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and shows that only by a null result,
    // so both are checked.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return failf("пользователь {} не найден", uid);
    }
    return found->pw_gid;
}

// Owner and mode of an open file or folder: root's alone without an owner.
Status apply_ownership(int fd, std::optional<uid_t> owner, bool folder,
                       mode_t file_mode = kFileMode) {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = folder ? kFolderMode : file_mode;
    if (owner) {
        if (folder) {
            gid = QV_TRY(primary_group(*owner));
            mode = kSharedFolderMode;
        } else {
            uid = *owner;
            // A group of -1 tells fchown to leave the group alone; the comparison below counts it
            // as already right.
            gid = static_cast<gid_t>(-1);
        }
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return system_error(errno);
    }
    // fchown runs only when something differs, so a process without root's rights can still handle
    // its own files: user 1000 writing with owner "1000" creates the file as 1000 and skips the
    // call.
    const bool owner_right = info.st_uid == uid;
    const bool group_right = gid == static_cast<gid_t>(-1) || info.st_gid == gid;
    if ((!owner_right || !group_right) && ::fchown(fd, uid, gid) != 0) {
        return system_error(errno);
    }
    // Narrow the mode first so that nobody but the owner could open it in between.
    if (::fchmod(fd, mode) != 0) {
        return system_error(errno);
    }
    return {};
}

std::string temporary_name(const std::filesystem::path& target) {
    // For config.json in process 812 this gives "config.812.", a random number and ".tmp"; the
    // extension is dropped.
    return fmt::format("{}.{}.{}.tmp", target.stem().string(), ::getpid(), random_u64());
}

Status write_file_with_mode(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                            std::optional<std::string_view> owner, mode_t mode) {
    if (!target.has_parent_path() || !target.has_filename()) {
        return fail("папка настроек");
    }
    const std::filesystem::path parent = target.parent_path();
    QV_TRY(ensure_not_link(parent));
    QV_TRY(ensure_not_link(target));

    // Every step below works relative to this descriptor, so swapping the folder for a link
    // after the checks above gains nothing.
    const UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        return system_error(errno);
    }
    const std::string name = target.filename().string();
    const std::string temp = temporary_name(target);
    UniqueFd file(::openat(folder.get(), temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!file) {
        return system_error(errno);
    }
    // The failure exit once the temporary file exists: closes it, removes it and hands the status
    // back. After the release() below, reset() has nothing left to close.
    auto discard = [&](Status status) {
        file.reset();
        ::unlinkat(folder.get(), temp.c_str(), 0);
        return status;
    };
    auto uid = owner_uid(owner);
    if (!uid) {
        return discard(fail(std::move(uid).error()));
    }
    // Ownership comes before the bytes, so the content never sits in a file that still has the
    // wrong owner or mode.
    if (auto applied = apply_ownership(file.get(), *uid, false, mode); !applied) {
        return discard(std::move(applied));
    }
    if (auto written = write_all(file.get(), bytes); !written) {
        return discard(std::move(written));
    }
    // Without this flush a crash after the rename could leave the target name on a file whose
    // bytes never reached the disk.
    if (::fsync(file.get()) != 0) {
        return discard(system_error(errno));
    }
    // close can report a late write error, so its result counts; release() gives up the descriptor
    // first so that the destructor does not close it again.
    if (::close(file.release()) != 0) {
        return discard(system_error(errno));
    }
    // Both names are in one folder, so the rename is atomic: a reader opening the target gets the
    // old file or the complete new one.
    if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) {
        return discard(system_error(errno));
    }
    // An O_PATH descriptor cannot be flushed, so the folder is opened again for reading. The new
    // file is already in place, hence a failure here is not reported.
    const UniqueFd sync(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync) {
        ::fsync(sync.get());
    }
    return {};
}

}  // namespace

std::optional<uid_t> parse_owner_text(std::string_view owner) {
    if (owner.empty() || owner.size() > 10) {
        return std::nullopt;
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(owner.data(), owner.data() + owner.size(), value);
    // Ten digits fit in 64 bits, so the range is tested before narrowing. 4294967295 is refused
    // because as a uid_t it is -1, which fchown reads as "leave unchanged"; "12a" fails as the
    // parse stops before the end.
    if (error != std::errc() || end != owner.data() + owner.size() || value >= 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

Status ensure_not_link(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return {};
    }
    if (S_ISLNK(info.st_mode)) {
        return failf("{} — ссылка; установка остановлена", path.string());
    }
    return {};
}

Status write_file_secure(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                         std::optional<std::string_view> owner) {
    return write_file_with_mode(target, bytes, owner, kFileMode);
}

Status write_readable_file(const std::filesystem::path& target, std::span<const uint8_t> bytes) {
    return write_file_with_mode(target, bytes, std::nullopt, kReadableFileMode);
}

Status secure_path_acl(const std::filesystem::path& path, std::optional<std::string_view> owner,
                       bool folder) {
    const auto uid = QV_TRY(owner_uid(owner));
    // O_NONBLOCK keeps the open from waiting on a FIFO; the type is checked on the descriptor
    // afterwards.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
    const UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) {
        if (errno == ELOOP) {
            return failf("{} — ссылка; установка остановлена", path.string());
        }
        return system_error(errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return system_error(errno);
    }
    if (!folder && !S_ISREG(info.st_mode)) {
        return failf("{} — не обычный файл", path.string());
    }
    return apply_ownership(fd.get(), uid, folder);
}

// Uses the effective user ID, in the decimal form that parse_owner_text reads back.
Result<std::string> current_user_sid() {
    return fmt::format("{}", ::geteuid());
}

Result<std::optional<std::string>> read_up_to(int fd, size_t limit) {
    // Read one byte past the limit so that a file that grows meanwhile is still caught; the
    // buffer grows with what arrives, never to the limit up front.
    std::string content;
    char buffer[8192];
    while (content.size() <= limit) {
        // No more than one byte past the limit (written so that a limit of SIZE_MAX cannot wrap).
        const size_t room = limit - content.size();
        // With a limit of 10000 the first full read takes 8192 bytes, leaving room for 1808, so
        // the next asks for 1809; if all arrive, content holds 10001 bytes and the loop ends as
        // too large.
        const size_t want = room >= sizeof buffer ? sizeof buffer : room + 1;
        const ssize_t got = ::read(fd, buffer, want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return system_error(errno);
        }
        if (got == 0) {
            // End of file within the limit; an empty file gives an empty string, not the empty
            // optional that means too large.
            return std::optional<std::string>(std::move(content));
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    return std::optional<std::string>();
}

Result<OwnedFileRead> read_owned_file(int folder_fd, const std::string& name, uid_t owner,
                                      size_t limit) {
    OwnedFileRead result;
    const UniqueFd fd(
        ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // The result still has its default state here, Missing.
        if (errno == ENOENT) {
            return result;
        }
        if (errno == ELOOP) {
            result.state = OwnedFileRead::State::Foreign;
            return result;
        }
        return system_error(errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return system_error(errno);
    }
    // Recorded before the checks, so a Foreign result for an opened file also tells who owns it;
    // for a link it stays 0.
    result.file_owner = info.st_uid;
    if (!S_ISREG(info.st_mode) || info.st_uid != owner || (info.st_mode & S_IWOTH) != 0) {
        result.state = OwnedFileRead::State::Foreign;
        return result;
    }
    auto content = QV_TRY(read_up_to(fd.get(), limit));
    if (!content) {
        result.state = OwnedFileRead::State::TooLarge;
        return result;
    }
    result.content = std::move(*content);
    result.state = OwnedFileRead::State::Read;
    return result;
}

}  // namespace quorvane::os
