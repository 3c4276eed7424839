#include "os/linux/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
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
// An attempt without a deadline ends after this many passes over the top; one goes up to
// kDepthLimit × kPassLimit (8,192) levels deep.
constexpr int kPassLimit = 128;

struct Removal {
    int top = -1;
    dev_t device = 0;
    std::string shown;
    bool moved_up = false;
    const RemovalBounds* bounds = nullptr;
    bool as_root = false;
};

std::unexpected<Error> removal_error(const Removal& removal, const std::string& name, int code) {
    return failf("{}: {}: {}", removal.shown, name, os_error_text(code));
}

// Whether the attempt must end here.
bool out_of_bounds(const Removal& removal) {
    const RemovalBounds& bounds = *removal.bounds;
    return (bounds.stop != nullptr && bounds.stop->load(std::memory_order_relaxed)) ||
           (bounds.deadline && std::chrono::steady_clock::now() >= *bounds.deadline);
}

std::unexpected<Error> out_of_time(const Removal& removal) {
    return failf("{}: не удалено за одну попытку", removal.shown);
}

// Makes the open folder root's and unenterable by anyone else, before anything in it is read:
// from here on its former owner can create, rename or remove nothing in it.
Status take_folder(int folder, const Removal& removal, const std::string& name) {
    if (removal.as_root && (::fchown(folder, 0, 0) != 0 || ::fchmod(folder, 0) != 0)) {
        return removal_error(removal, name, errno);
    }
    return {};
}

// Which entries of a folder a listing gives.
enum class Listing { Everything, FoldersOnly };

// The names in an open folder, read through a descriptor of its own; with FoldersOnly, those of
// its folders and of entries whose kind the listing does not tell.
Result<std::vector<std::string>> names_in(int folder, const Removal& removal,
                                          Listing listing_of = Listing::Everything) {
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
        const std::string_view name = entry->d_name;
        const bool maybe_folder = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
        if (name != "." && name != ".." && (listing_of == Listing::Everything || maybe_folder)) {
            names.emplace_back(name);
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
        if (out_of_bounds(removal)) {
            return out_of_time(removal);
        }
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
            continue;  // anything but a folder, a link included, goes with its name
        }
        if (errno != EISDIR && errno != EPERM) {
            return removal_error(removal, name, errno);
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
        QV_TRY(take_folder(child.get(), removal, name));
        if (depth >= kDepthLimit) {
            // Taken from the top on the next pass.
            const std::string up = fmt::format(".removed.{}", random_u64());
            if (::renameat(folder, name.c_str(), removal.top, up.c_str()) != 0) {
                return removal_error(removal, name, errno);
            }
            removal.moved_up = true;
            continue;
        }
        QV_TRY(empty_folder(child.get(), depth + 1, removal));
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return removal_error(removal, name, errno);
        }
    }
    return {};
}

}  // namespace

Status take_tree_at(int parent_fd, const std::string& name, const std::string& shown,
                    const RemovalBounds& bounds) {
    UniqueFd current(
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current) {
        return errno == ENOENT || errno == ENOTDIR ? Status{}
                                                   : failf("{}: {}", shown, os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(current.get(), &info) != 0) {
        return failf("{}: {}", shown, os_error_text(errno));
    }
    Removal removal{current.get(), info.st_dev, shown, false, &bounds, ::geteuid() == 0};
    if (!removal.as_root) {
        return {};
    }
    QV_TRY(take_folder(current.get(), removal, "."));
    // Depth first with one open folder: each folder is taken before it is listed, so that its
    // listing is final, and left through "..", which nobody but root can change any more.
    std::vector<std::vector<std::string>> pending;
    pending.push_back(QV_TRY(names_in(current.get(), removal, Listing::FoldersOnly)));
    while (!pending.empty()) {
        if (out_of_bounds(removal)) {
            return out_of_time(removal);
        }
        if (pending.back().empty()) {
            pending.pop_back();
            if (!pending.empty()) {
                current = UniqueFd(
                    ::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!current) {
                    return removal_error(removal, "..", errno);
                }
            }
            continue;
        }
        const std::string next = std::move(pending.back().back());
        pending.back().pop_back();
        UniqueFd child(
            ::openat(current.get(), next.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
            continue;  // not a folder after all, or gone
        }
        if (::fstat(child.get(), &info) != 0) {
            return removal_error(removal, next, errno);
        }
        if (info.st_dev != removal.device) {
            continue;  // a mount is not entered; its removal is refused later
        }
        QV_TRY(take_folder(child.get(), removal, next));
        current = std::move(child);
        pending.push_back(QV_TRY(names_in(current.get(), removal, Listing::FoldersOnly)));
    }
    return {};
}

Status remove_tree_at(int parent_fd, const std::string& name, const std::string& shown,
                      const RemovalBounds& bounds) {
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
    Removal removal{top.get(), info.st_dev, shown, false, &bounds, ::geteuid() == 0};
    QV_TRY(take_folder(top.get(), removal, "."));
    for (int pass = 0;; ++pass) {
        if (!bounds.deadline && pass == kPassLimit) {
            return failf("{}: папка не опустела", shown);
        }
        if (out_of_bounds(removal)) {
            return out_of_time(removal);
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
