#include "desktop/unattended/owner_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "common/log.h"
#include "common/random.h"
#include "common/system_error.h"
#include "desktop/unattended/system_host_status.h"
#include "os/linux/secure_file_store.h"
#include "os/linux/tree_removal.h"

namespace quorvane::unattended {
namespace {

constexpr size_t kGrantFileLimit = 16;

Result<UniqueFd> open_data_folder() {
    // Root's, and nobody else may write in it.
    return os::open_owned_folder(os::machine_data_folder(), 0, 0755);
}

std::unexpected<Error> not_given() {
    return fail("папку владельца не выдавал администратор");
}

// Puts the filled folder `fresh` in place of the owner's folder in one step; gives the name
// the former one lies under now (none when there was none). On a file system without the
// exchange the former folder steps aside first.
Result<std::optional<std::string>> put_in_place(int data, const std::string& fresh) {
    if (::renameat2(data, fresh.c_str(), data, kOwnerFolderName, RENAME_EXCHANGE) == 0) {
        return std::optional<std::string>(fresh);
    }
    if (errno == ENOENT) {
        if (::renameat2(data, fresh.c_str(), data, kOwnerFolderName, RENAME_NOREPLACE) == 0) {
            return std::optional<std::string>();
        }
        return fail(os_error_text(errno));
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return fail(os_error_text(errno));
    }
    const std::string aside = fmt::format("{}.{}.old", kOwnerFolderName, random_u64());
    if (::renameat(data, kOwnerFolderName, data, aside.c_str()) != 0) {
        return fail(os_error_text(errno));
    }
    if (::renameat2(data, fresh.c_str(), data, kOwnerFolderName, RENAME_NOREPLACE) != 0) {
        const int code = errno;
        ::renameat(data, aside.c_str(), data, kOwnerFolderName);
        return fail(os_error_text(code));
    }
    return std::optional<std::string>(aside);
}

// Undoes `put_in_place`: the new folder back under `fresh`, the former one under its name.
void take_out_of_place(int data, const std::string& fresh,
                       const std::optional<std::string>& former) {
    if (former == fresh) {
        ::renameat2(data, fresh.c_str(), data, kOwnerFolderName, RENAME_EXCHANGE);
        return;
    }
    ::renameat(data, kOwnerFolderName, data, fresh.c_str());
    if (former) {
        ::renameat(data, former->c_str(), data, kOwnerFolderName);
    }
}

// A former owner's folder waiting for its removal: root's, entered by nobody else.
constexpr std::string_view kLeftoverSuffix = ".gone";
// In a leftover's name: every folder in it is root's already, so that nothing of its former
// owner can grow in it any more and it only waits to be removed.
constexpr std::string_view kTakenMark = ".taken";
// How long the elevated install works on what former owners left (taking a tree, then removing
// it): whatever is left, the service's sweep goes on with it on a thread of its own.
constexpr std::chrono::seconds kInstallLeftoverLimit{2};

bool is_leftover(std::string_view name) {
    return name.starts_with(kOwnerFolderName) && name.size() > kLeftoverSuffix.size() &&
           name.ends_with(kLeftoverSuffix);
}

// Takes under way, by leftover, from one attempt of the service's sweep to the next.
using LeftoverTakes = std::map<std::string, os::TreeTake>;

// Goes on taking the whole leftover `name` from its former owner within `bounds` (from where
// `take` stopped), and marks it so in its name once it is taken; gives the name it has
// afterwards.
std::string take_leftover(int data, const std::string& name, os::TreeTake& take,
                          const os::RemovalBounds& bounds) {
    if (name.find(kTakenMark) != std::string::npos) {
        return name;
    }
    const auto path = os::machine_data_folder() / name;
    if (auto taken = take.go_on(data, name, path.string(), bounds); !taken) {
        log_debug(kUnattendedLogTarget, "папка прежнего владельца: {}", taken.error().full());
        return name;
    }
    const std::string marked =
        fmt::format("{}.{}{}{}", kOwnerFolderName, random_u64(), kTakenMark, kLeftoverSuffix);
    return ::renameat(data, name.c_str(), data, marked.c_str()) == 0 ? marked : name;
}

// How long taking a leftover whole may go on within an attempt bounded by `bounds`: the most
// of what is left of a timed attempt, since a process of the former owner may be extending the
// tree until the take reaches it, but not all: the removal, which takes every folder it meets
// as well, goes on with the last eighth, so that a tree too large to take in one attempt still
// shrinks with every attempt. Up to 2 s before an untimed removal.
os::RemovalBounds take_bounds_within(const os::RemovalBounds& bounds) {
    const auto now = std::chrono::steady_clock::now();
    if (!bounds.deadline) {
        return {now + kInstallLeftoverLimit, bounds.stop};
    }
    return {now + (*bounds.deadline - now) * 7 / 8, bounds.stop};
}

// Removes one leftover within `bounds`, taking it whole first; a tree too large for one attempt
// stays for the next one. With `takes`, a take that the attempt ends goes on with the next
// attempt from where it stopped, with the whole of each, and nothing is removed meanwhile (a
// removal would start it over); without, the take starts afresh and the removal goes on with
// the rest of the attempt.
void remove_leftover(int data, const std::string& name, const os::RemovalBounds& bounds,
                     LeftoverTakes* takes) {
    os::TreeTake fresh;
    os::TreeTake& take = takes != nullptr ? (*takes)[name] : fresh;
    const std::string taken =
        take_leftover(data, name, take, takes != nullptr ? bounds : take_bounds_within(bounds));
    if (takes != nullptr) {
        if (take.under_way()) {
            return;
        }
        takes->erase(name);
    }
    const auto path = os::machine_data_folder() / taken;
    if (auto removed = os::remove_tree_at(data, taken, path.string(), bounds); !removed) {
        // A timed attempt leaves what it did not reach to the next one.
        if (!bounds.deadline) {
            log_warn(kUnattendedLogTarget, "папка прежнего владельца осталась: {}",
                     removed.error().full());
        } else {
            log_debug(kUnattendedLogTarget, "папка прежнего владельца осталась: {}",
                      removed.error().full());
        }
    }
}

// Takes the folder `name` from its former owner at once (root's, unenterable, under a
// leftover's name, then every folder in it), then removes it within `bounds`; what is left is
// removed by a later sweep.
void retire_folder(int data, const std::string& name, const os::RemovalBounds& bounds) {
    const UniqueFd folder(
        ::openat(data, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder && (::fchown(folder.get(), 0, 0) != 0 || ::fchmod(folder.get(), 0) != 0)) {
        log_warn(kUnattendedLogTarget, "папка прежнего владельца {}: {}", name,
                 os_error_text(errno));
    }
    const std::string leftover =
        fmt::format("{}.{}{}", kOwnerFolderName, random_u64(), kLeftoverSuffix);
    const std::string& removed =
        ::renameat(data, name.c_str(), data, leftover.c_str()) == 0 ? leftover : name;
    remove_leftover(data, removed, bounds, nullptr);
}

// The owner the grant names; none without a grant that reads.
Result<std::optional<uid_t>> granted_owner(int data) {
    const auto grant = QV_TRY(os::read_owned_file(data, kOwnerGrantFileName, 0, kGrantFileLimit));
    return grant.state == os::OwnedFileRead::State::Read ? os::parse_owner_text(grant.content)
                                                         : std::nullopt;
}

// Removes the system host's report unless it is a file of the owner the grant names: a former
// owner's report goes with the grant. Only its name goes, whatever it is; nothing is followed.
void drop_former_owner_status_at(int data) {
    struct stat info {};
    if (::fstatat(data, kStatusFileName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    const auto owner = granted_owner(data);
    if (S_ISREG(info.st_mode) && owner && *owner && info.st_uid == **owner) {
        return;
    }
    if (::unlinkat(data, kStatusFileName, 0) != 0 && errno != ENOENT) {
        log_warn(kUnattendedLogTarget, "{}: {}",
                 (os::machine_data_folder() / kStatusFileName).string(), os_error_text(errno));
    }
}

// One attempt over every leftover in the data folder; see remove_leftover for `takes`.
void sweep_leftovers(const os::RemovalBounds& bounds, LeftoverTakes* takes) {
    auto data = open_data_folder();
    if (!data) {
        return;
    }
    const int listing = ::openat(data->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return;
    }
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir)) {
        if (is_leftover(entry->d_name)) {
            leftovers.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    if (takes != nullptr) {
        std::erase_if(*takes, [&](const auto& take) {
            return std::find(leftovers.begin(), leftovers.end(), take.first) == leftovers.end();
        });
    }
    for (const std::string& name : leftovers) {
        if (bounds.deadline && std::chrono::steady_clock::now() >= *bounds.deadline) {
            return;
        }
        remove_leftover(data->get(), name, bounds, takes);
    }
}

}  // namespace

void sweep_former_owner_folders(const os::RemovalBounds& bounds) {
    sweep_leftovers(bounds, nullptr);
}

std::function<void(const os::RemovalBounds&)> former_owner_sweeper() {
    return [takes = std::make_shared<LeftoverTakes>()](const os::RemovalBounds& bounds) {
        sweep_leftovers(bounds, takes.get());
    };
}

void drop_former_owner_status() {
    if (auto data = os::open_trusted_folder(os::machine_data_folder(), 0)) {
        drop_former_owner_status_at(data->get());
    }
}

quorvane::Status withdraw_owner_folder() {
    const auto data = QV_TRY(open_data_folder());
    // The grant first: from here on no reader takes the folder.
    if (::unlinkat(data.get(), kOwnerGrantFileName, 0) != 0 && errno != ENOENT) {
        return failf("{}: {}", (os::machine_data_folder() / kOwnerGrantFileName).string(),
                     os_error_text(errno));
    }
    drop_former_owner_status_at(data.get());
    struct stat info {};
    if (::fstatat(data.get(), kOwnerFolderName, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        // Removed as far as its passes go, however long that takes: without the service no
        // sweep goes on later.
        retire_folder(data.get(), kOwnerFolderName, {});
    }
    return {};
}

std::filesystem::path owner_folder_path() {
    return os::machine_data_folder() / kOwnerFolderName;
}

quorvane::Status give_owner_folder(
    uid_t owner, const std::function<quorvane::Status(const NewOwnerFolder&)>& fill) {
    // The install waits this long at most on what former owners left, however much that is.
    const os::RemovalBounds leftover_bounds{
        std::chrono::steady_clock::now() + kInstallLeftoverLimit, nullptr};
    const auto data = QV_TRY(open_data_folder());
    const std::string fresh = fmt::format("{}.{}.new", kOwnerFolderName, random_u64());
    const auto fresh_path = os::machine_data_folder() / fresh;
    const auto target_path = owner_folder_path();
    if (::mkdirat(data.get(), fresh.c_str(), 0700) != 0) {
        return failf("{}: {}", fresh_path.string(), os_error_text(errno));
    }
    const auto discard = [&](Error error) -> quorvane::Status {
        if (auto removed = os::remove_tree_at(data.get(), fresh, fresh_path.string()); !removed) {
            log_warn(kUnattendedLogTarget, "{}", removed.error().full());
        }
        return fail(std::move(error));
    };
    const os::UserSubfolder folder{
        UniqueFd(
            ::openat(data.get(), fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
        owner};
    if (!folder.fd) {
        return discard(Error(fmt::format("{}: {}", fresh_path.string(), os_error_text(errno))));
    }
    // Filled while it is root's alone under a name nobody else knows; then it is the owner's.
    if (fill) {
        if (auto filled = fill(NewOwnerFolder{folder, fresh_path}); !filled) {
            return discard(std::move(filled).error());
        }
    }
    if (::fchown(folder.fd.get(), owner, static_cast<gid_t>(-1)) != 0) {
        return discard(Error(fmt::format("{}: {}", fresh_path.string(), os_error_text(errno))));
    }
    const auto placed = put_in_place(data.get(), fresh);
    if (!placed) {
        return discard(Error(fmt::format("{}: {}", target_path.string(), placed.error().full())));
    }
    const std::optional<std::string>& former = *placed;
    const std::string grant = fmt::format("{}", owner);
    if (auto granted = os::write_readable_file(
            os::machine_data_folder() / kOwnerGrantFileName,
            std::span(reinterpret_cast<const uint8_t*>(grant.data()), grant.size()));
        !granted) {
        take_out_of_place(data.get(), fresh, former);
        return discard(
            Error(fmt::format("{}: {}", (os::machine_data_folder() / kOwnerGrantFileName).string(),
                              granted.error().full())));
    }
    drop_former_owner_status_at(data.get());
    if (former) {
        // The hand-over is done; what the former owner left only takes room.
        retire_folder(data.get(), *former, leftover_bounds);
    }
    // Earlier leftovers too, in what is left of the time.
    sweep_former_owner_folders(leftover_bounds);
    return {};
}

Result<os::UserSubfolder> open_owner_folder() {
    const auto data = QV_TRY(os::open_trusted_folder(os::machine_data_folder(), 0));
    const auto granted = QV_TRY(granted_owner(data.get()));
    if (!granted) {
        return not_given();
    }
    auto folder = QV_TRY(os::open_user_subfolder(data.get(), kOwnerFolderName));
    if (folder.owner != *granted) {
        return not_given();
    }
    return folder;
}

os::SealKeyFolder owner_key_folder(const os::UserSubfolder& folder) {
    return owner_key_folder(folder, owner_folder_path());
}

os::SealKeyFolder owner_key_folder(const os::UserSubfolder& folder,
                                   const std::filesystem::path& path) {
    return {folder.fd.get(), folder.owner, os::SealScope::Owner, path};
}

}  // namespace quorvane::unattended
