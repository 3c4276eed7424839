#include "os/linux/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/core.h>

#include "common/random.h"
#include "common/system_error.h"
#include "common/unique_fd.h"

namespace quorvane::os {
namespace {

// Deeper folders are moved up to the top of the tree being removed and taken from there, so
// that a tree of any depth costs at most this many open folders.
constexpr int kDepthLimit = 64;
// A tree that keeps growing while it is removed (its former owner still writes in it) is
// given up after this many passes over its top; a tree that does not grow goes in one attempt
// up to kDepthLimit × kPassLimit (8,192) levels deep.
constexpr int kPassLimit = 128;

struct Removal {
    int top = -1;
    dev_t device = 0;
    std::string shown;
    bool moved_up = false;
};

std::unexpected<Error> removal_error(const Removal& removal, const std::string& name, int code) {
    return failf("{}: {}: {}", removal.shown, name, os_error_text(code));
}

// The names in an open folder, read through a descriptor of its own.
Result<std::vector<std::string>> names_in(int folder, const Removal& removal) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (listing < 0) {
        return removal_error(removal, ".", errno);
    }
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        const int code = errno;
        ::close(listing);
        return removal_error(removal, ".", code);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
        errno = 0;
    }
    const int code = errno;
    ::closedir(dir);
    if (code != 0) {
        return removal_error(removal, ".", code);
    }
    return names;
}

// Empties the open folder `folder`, `depth` levels below the top.
Status empty_folder(int folder, int depth, Removal& removal) {
    for (const std::string& name : QV_TRY(names_in(folder, removal))) {
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
            continue;  // anything but a folder, a link included, goes with its name
        }
        if (errno != EISDIR && errno != EPERM) {
            return removal_error(removal, name, errno);
        }
        if (depth >= kDepthLimit) {
            // Taken from the top on the next pass.
            const std::string up = fmt::format(".removed.{}", random_u64());
            if (::renameat(folder, name.c_str(), removal.top, up.c_str()) != 0) {
                return removal_error(removal, name, errno);
            }
            removal.moved_up = true;
            continue;
        }
        const UniqueFd child(
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
            if (errno == ENOENT) {
                continue;
            }
            return removal_error(removal, name, errno);
        }
        struct stat info {};
        if (::fstat(child.get(), &info) != 0) {
            return removal_error(removal, name, errno);
        }
        if (info.st_dev != removal.device) {
            return failf("{}: {}: другая файловая система", removal.shown, name);
        }
        QV_TRY(empty_folder(child.get(), depth + 1, removal));
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return removal_error(removal, name, errno);
        }
    }
    return {};
}

}  // namespace

Status remove_tree_at(int parent_fd, const std::string& name, const std::string& shown) {
    if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) {
        return {};
    }
    if (errno != EISDIR && errno != EPERM) {
        return failf("{}: {}", shown, os_error_text(errno));
    }
    const UniqueFd top(
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) {
        return failf("{}: {}", shown, os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(top.get(), &info) != 0) {
        return failf("{}: {}", shown, os_error_text(errno));
    }
    Removal removal{top.get(), info.st_dev, shown};
    for (int pass = 0;; ++pass) {
        if (pass == kPassLimit) {
            return failf("{}: папка не опустела", shown);
        }
        removal.moved_up = false;
        QV_TRY(empty_folder(top.get(), 0, removal));
        if (!removal.moved_up && ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0) {
            return {};
        }
        if (!removal.moved_up && errno != ENOTEMPTY && errno != EEXIST) {
            return failf("{}: {}", shown, os_error_text(errno));
        }
    }
}

}  // namespace quorvane::os
