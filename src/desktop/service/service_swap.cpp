/*
 * Replaces an executable by copying the new one beside it, moving the current file to a fixed
 * fallback name and renaming the copy into its place. The target path therefore holds a whole file
 * or, between the two renames, none. The changing steps go through the SwapFiles table, while the
 * existence test and the link checks look at the disk directly. Restoring relies on the fallback
 * the swap left, so both take its path from the same function.
 */
#include "desktop/service/service_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/core.h>

#include "common/random.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "os/linux/secure_file_store.h"

namespace quorvane::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kBusyLimit = 5s;
constexpr auto kBusyPause = 100ms;

Status copy_new_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        return fail(Error(os_error_text(errno)).context(source.string()));
    }
    UniqueFd out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out) {
        return fail(Error(os_error_text(errno)).context(target.string()));
    }
    // The code comes in as an argument because closing and unlinking may overwrite errno. O_EXCL
    // has succeeded by now, so the file being unlinked is the one created here.
    auto discard = [&](int code) {
        out.reset();
        ::unlink(target.c_str());
        return fail(Error(os_error_text(code)).context(target.string()));
    };
    uint8_t buffer[8192];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return discard(errno);
        }
        if (got == 0) {
            break;
        }
        if (auto written = write_all(out.get(), std::span(buffer, static_cast<size_t>(got)));
            !written) {
            return discard(EIO);
        }
    }
    // Root's, 0755, before it can be seen under the service's name.
    if (::fchown(out.get(), 0, 0) != 0 || ::fchmod(out.get(), 0755) != 0 ||
        ::fsync(out.get()) != 0) {
        return discard(errno);
    }
    return {};
}

// lstat does not follow links, so a dangling link still counts as existing.
bool path_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

SwapFiles system_swap_files() {
    return {
        .rename =
            [](const auto& from, const auto& to) {
                return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
            },
        .remove = [](const auto& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; },
        .copy_new = copy_new_file,
        .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
    };
}

std::filesystem::path previous_executable_path(const std::filesystem::path& target) {
    // Only the last extension goes: /srv/tool.bin gives /srv/tool.previous.
    return target.parent_path() / (target.stem().string() + ".previous");
}

Status replace_service_executable(const std::filesystem::path& source,
                                  const std::filesystem::path& target, const SwapFiles& files) {
    // The copy must share the target's folder, since rename cannot cross file systems. The random
    // number keeps it clear of names left by earlier runs.
    const auto temp =
        target.parent_path() / fmt::format("{}.{}.new", target.stem().string(), random_u64());
    QV_TRY(files.copy_new(source, temp));
    const auto previous = previous_executable_path(target);
    files.remove(previous);

    auto waited = 0ms;
    while (path_exists(target)) {
        const int error = files.rename(target, previous);
        if (error == 0) {
            break;
        }
        // Only pauses are counted: waited goes from 0 to 5000 ms in 50 steps, so the 51st busy
        // answer is final. Other errors end the loop at once.
        if ((error == EBUSY || error == ETXTBSY) && waited < kBusyLimit) {
            files.sleep(kBusyPause);
            waited += kBusyPause;
            continue;
        }
        files.remove(temp);
        return fail(Error(os_error_text(error)).context(target.string()));
    }
    if (const int error = files.rename(temp, target); error != 0) {
        // Results are ignored here because the failed rename above is the error worth reporting.
        files.rename(previous, target);
        files.remove(temp);
        return fail(Error(os_error_text(error)).context(target.string()));
    }
    return {};
}

Status restore_previous_service_exe(const std::filesystem::path& target, const SwapFiles& files) {
    const auto previous = previous_executable_path(target);
    QV_TRY(os::ensure_not_link(target));
    QV_TRY(os::ensure_not_link(previous));
    // This test must come before the removal below, or a target without a fallback would be
    // deleted with nothing to replace it.
    if (!path_exists(previous)) {
        return {};
    }
    // A target that is already missing is fine, as the rename only needs the name to be free.
    if (const int error = files.remove(target); error != 0 && error != ENOENT) {
        return fail(Error(os_error_text(error)).context(target.string()));
    }
    if (const int error = files.rename(previous, target); error != 0) {
        return fail(Error(os_error_text(error)).context(target.string()));
    }
    return {};
}

}  // namespace quorvane::service
