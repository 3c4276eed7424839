#include "os/linux/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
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

// How many entries a listing reads between two looks at the clock.
constexpr int kEntriesPerLook = 256;

// An open folder's entries, read one at a time, so that each is acted on as it is read and an
// attempt's bounds are asked between any two of them, however many the folder holds.
class FolderListing {
  public:
    // Lists the folder `folder` through `listing`, a descriptor of its own on it that the listing
    // keeps.
    static Result<FolderListing> open(UniqueFd listing, const Removal& removal) {
        DIR* dir = ::fdopendir(listing.get());
        if (dir == nullptr) {
            return removal_error(removal, ".", errno);
        }
        (void)listing.release();
        return FolderListing(dir);
    }
    // Lists `folder` through a new descriptor; `folder` stays the caller's.
    static Result<FolderListing> open_at(int folder, const Removal& removal) {
        UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!listing) {
            return removal_error(removal, ".", errno);
        }
        return open(std::move(listing), removal);
    }
    FolderListing(FolderListing&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    FolderListing& operator=(FolderListing&&) = delete;
    ~FolderListing() {
        if (dir_ != nullptr) {
            ::closedir(dir_);
        }
    }

    // The descriptor the listing reads through; the folder's, for the *at calls.
    int fd() const { return ::dirfd(dir_); }

    // The next entry but "." and ".."; none at the end.
    Result<const dirent*> next(const Removal& removal) {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (entry == nullptr) {
                if (errno != 0) {
                    return removal_error(removal, ".", errno);
                }
                return nullptr;
            }
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                return entry;
            }
        }
    }

  private:
    explicit FolderListing(DIR* dir) : dir_(dir) {}
    DIR* dir_;
};

Status empty_listed_folder(FolderListing& listing, int depth, Removal& removal);

// Removes the entry `name` of the folder `folder`, `depth` levels below the top, whatever it is.
Status remove_entry(int folder, const std::string& name, int depth, Removal& removal) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
        return {};  // anything but a folder, a link included, goes with its name
    }
    if (errno != EISDIR && errno != EPERM) {
        return removal_error(removal, name, errno);
    }
    UniqueFd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
        if (errno == ENOENT) {
            return {};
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
        // Taken from the top later in this pass or on the next.
        const std::string up = fmt::format(".removed.{}", random_u64());
        if (::renameat(folder, name.c_str(), removal.top, up.c_str()) != 0) {
            return removal_error(removal, name, errno);
        }
        removal.moved_up = true;
        return {};
    }
    // The child's own descriptor lists it: one open descriptor a level.
    auto listing = QV_TRY(FolderListing::open(std::move(child), removal));
    QV_TRY(empty_listed_folder(listing, depth + 1, removal));
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return removal_error(removal, name, errno);
    }
    return {};
}

// Empties the folder `listing` reads, `depth` levels below the top, entry by entry as they are
// read.
Status empty_listed_folder(FolderListing& listing, int depth, Removal& removal) {
    for (;;) {
        if (out_of_bounds(removal)) {
            return out_of_time(removal);
        }
        const dirent* entry = QV_TRY(listing.next(removal));
        if (entry == nullptr) {
            return {};
        }
        // Copied: the entry lives only until the listing reads on, deeper down included.
        QV_TRY(remove_entry(listing.fd(), std::string(entry->d_name), depth, removal));
    }
}

}  // namespace

// Where a take stands between two attempts: the folder it is in, the folders still to take at
// each level down to it, and the listing of that folder under way.
struct TreeTake::State {
    dev_t device = 0;
    ino_t top = 0;
    UniqueFd current;
    std::vector<std::vector<std::string>> pending;
    std::optional<FolderListing> listing;
    std::vector<std::string> listed;
};

namespace {

// Goes on with the take `state` until it is whole (true) or the bounds end it (false).
// Depth first with one open folder: each folder is taken before it is listed, so that its
// listing is final, and left through "..", which nobody but root can change any more.
Result<bool> take_on(TreeTake::State& state, const Removal& removal) {
    for (int step = 0;; ++step) {
        if (step % kEntriesPerLook == 0 && out_of_bounds(removal)) {
            return false;
        }
        if (state.listing) {
            const dirent* entry = QV_TRY(state.listing->next(removal));
            if (entry == nullptr) {
                state.listing.reset();
                state.pending.push_back(std::exchange(state.listed, {}));
            } else if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
                state.listed.emplace_back(entry->d_name);
            }
            continue;
        }
        if (state.pending.empty()) {
            return true;
        }
        if (state.pending.back().empty()) {
            state.pending.pop_back();
            if (!state.pending.empty()) {
                state.current = UniqueFd(::openat(state.current.get(), "..",
                                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!state.current) {
                    return removal_error(removal, "..", errno);
                }
            }
            continue;
        }
        const std::string next = std::move(state.pending.back().back());
        state.pending.back().pop_back();
        UniqueFd child(::openat(state.current.get(), next.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
            continue;  // not a folder after all, or gone
        }
        struct stat info {};
        if (::fstat(child.get(), &info) != 0) {
            return removal_error(removal, next, errno);
        }
        if (info.st_dev != removal.device) {
            continue;  // a mount is not entered; its removal is refused later
        }
        QV_TRY(take_folder(child.get(), removal, next));
        state.listing.emplace(QV_TRY(FolderListing::open_at(child.get(), removal)));
        state.current = std::move(child);
    }
}

}  // namespace

TreeTake::TreeTake() = default;
TreeTake::~TreeTake() = default;
TreeTake::TreeTake(TreeTake&&) noexcept = default;
TreeTake& TreeTake::operator=(TreeTake&&) noexcept = default;

Status TreeTake::go_on(int parent_fd, const std::string& name, const std::string& shown,
                       const RemovalBounds& bounds) {
    if (::geteuid() != 0) {
        return {};
    }
    struct stat info {};
    if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        state_.reset();
        return errno == ENOENT ? Status{} : failf("{}: {}", shown, os_error_text(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        state_.reset();
        return {};
    }
    if (state_ && (state_->device != info.st_dev || state_->top != info.st_ino)) {
        state_.reset();  // another tree under the name
    }
    Removal removal{-1, info.st_dev, shown, false, &bounds, true};
    if (!state_) {
        UniqueFd top(
            ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!top) {
            return errno == ENOENT || errno == ENOTDIR
                       ? Status{}
                       : failf("{}: {}", shown, os_error_text(errno));
        }
        if (::fstat(top.get(), &info) != 0) {
            return failf("{}: {}", shown, os_error_text(errno));
        }
        removal.device = info.st_dev;
        QV_TRY(take_folder(top.get(), removal, "."));
        auto state = std::make_unique<State>();
        state->device = info.st_dev;
        state->top = info.st_ino;
        state->listing.emplace(QV_TRY(FolderListing::open_at(top.get(), removal)));
        state->current = std::move(top);
        state_ = std::move(state);
    }
    auto whole = take_on(*state_, removal);
    if (!whole) {
        state_.reset();
        return fail(std::move(whole).error());
    }
    if (!*whole) {
        return out_of_time(removal);
    }
    state_.reset();
    return {};
}

Status take_tree_at(int parent_fd, const std::string& name, const std::string& shown,
                    const RemovalBounds& bounds) {
    TreeTake take;
    return take.go_on(parent_fd, name, shown, bounds);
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
        auto listing = QV_TRY(FolderListing::open_at(top.get(), removal));
        QV_TRY(empty_listed_folder(listing, 0, removal));
        if (!removal.moved_up && ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0) {
            return {};
        }
        if (!removal.moved_up && errno != ENOTEMPTY && errno != EEXIST) {
            return failf("{}: {}", shown, os_error_text(errno));
        }
    }
}

}  // namespace quorvane::os
