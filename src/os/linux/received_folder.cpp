#include "os/linux/received_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "common/peer_text.h"
#include "common/random.h"
#include "common/system_error.h"
#include "os/linux/known_folders.h"
#include "os/linux/tree_removal.h"

namespace quorvane::os {
namespace {

constexpr int kMaxNameAttempts = 65536;
constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A path in double quotes, with backslashes and quotes escaped, for error texts.
std::string quoted(const std::filesystem::path& path) {
    std::string out = "\"";
    for (const char c : path.string()) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

Error os_error_at(int error_number, const std::filesystem::path& path) {
    return Error(os_error_text(error_number) + " at path " + quoted(path));
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

std::string random_folder_name() {
    std::string name = "received-";
    uint8_t bytes[6];
    random_bytes(bytes);
    for (const uint8_t byte : bytes) {
        name += kNameCharacters[byte % kNameCharacters.size()];
    }
    return name;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool transfer_folder_name(std::string_view name) {
    return name.size() == 15 && name.starts_with("received-") &&
           name.substr(9).find_first_not_of(kNameCharacters) == std::string_view::npos;
}

constexpr std::string_view kMarkerSuffix = ".partial";

std::string marker_name(std::string_view folder) {
    return std::string(folder) + std::string(kMarkerSuffix);
}

// The folder a marker stands beside, or nothing for any other name.
std::optional<std::string> marked_folder(std::string_view name) {
    if (!name.ends_with(kMarkerSuffix)) {
        return std::nullopt;
    }
    name.remove_suffix(kMarkerSuffix.size());
    if (!transfer_folder_name(name)) {
        return std::nullopt;
    }
    return std::string(name);
}

// Whether `fd`, an open marker, is locked by this descriptor and still in the cache (not
// already removed by a sweep that held it first).
bool lock_marker(int fd) {
    struct stat info {};
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0;
}

// The marker `name` of the cache, if it is one: a receiver makes each marker a regular file.
// Anything else under a marker's name was put there by someone else and marks nothing: a FIFO
// would hold the opening until a writer came, a link would lead out of the cache, and a folder
// would let its neighbour be taken while it is in use.
UniqueFd open_marker(int cache_fd, const std::string& name) {
    UniqueFd fd(::openat(cache_fd, name.c_str(),
                         O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    return fd;
}

// Removes the folders of transfers whose receiver ended mid-transfer: their markers are held
// by no process any more. A marker is held from before its folder exists until the transfer is
// whole or gone, so a folder a living receiver writes is never taken.
void sweep_orphaned_transfers(const std::filesystem::path& cache, int cache_fd) {
    std::vector<std::string> markers;
    {
        UniqueFd listing(::openat(cache_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!listing) {
            return;
        }
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing.get()));
        if (!dir) {
            return;
        }
        (void)listing.release();  // the listing owns it now
        while (const dirent* entry = ::readdir(dir.get())) {
            if (marked_folder(entry->d_name)) {
                markers.emplace_back(entry->d_name);
            }
        }
    }
    for (const std::string& marker : markers) {
        UniqueFd fd(open_marker(cache_fd, marker));
        if (!fd || !lock_marker(fd.get())) {
            continue;
        }
        const std::string folder = *marked_folder(marker);
        if (remove_tree_at(cache_fd, folder, (cache / folder).string())) {
            ::unlinkat(cache_fd, marker.c_str(), 0);
        }
    }
}

struct TransferFolder {
    std::string name;
    struct timespec modified {};
};

// The folders of earlier transfers in `cache`, newest first.
std::vector<TransferFolder> transfer_folders(int cache_fd) {
    std::vector<TransferFolder> found;
    UniqueFd listing(::openat(cache_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) {
        return found;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing.get()));
    if (!dir) {
        return found;
    }
    (void)listing.release();  // the listing owns it now
    while (const dirent* entry = ::readdir(dir.get())) {
        struct stat info {};
        if (transfer_folder_name(entry->d_name) &&
            ::fstatat(cache_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode)) {
            found.push_back({entry->d_name, info.st_mtim});
        }
    }
    std::sort(found.begin(), found.end(), [](const TransferFolder& a, const TransferFolder& b) {
        if (a.modified.tv_sec != b.modified.tv_sec) {
            return a.modified.tv_sec > b.modified.tv_sec;
        }
        if (a.modified.tv_nsec != b.modified.tv_nsec) {
            return a.modified.tv_nsec > b.modified.tv_nsec;
        }
        return a.name > b.name;
    });
    return found;
}

// Removes the folders of earlier transfers but the newest few. A folder that some process
// still uses (it holds the folder's lock) stays; failures leave a folder in place.
void prune_transfer_folders(const std::filesystem::path& cache, int cache_fd) {
    const auto folders = transfer_folders(cache_fd);
    for (size_t i = kKeptTransferFolders; i < folders.size(); ++i) {
        UniqueFd fd(::openat(cache_fd, folders[i].name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        (void)remove_tree_at(cache_fd, folders[i].name, (cache / folders[i].name).string());
    }
}

}  // namespace

Result<std::filesystem::path> clipboard_cache_folder() {
    auto base = user_cache_folder();
    if (!base) {
        return fail("Нет каталога кэша");
    }
    return *base / "clipboard";
}

namespace {

// What a walk counted, and the first error that kept part of the tree from being counted.
struct TreeCount {
    uint64_t total = 0;
    std::optional<int> first_error;

    void failed(int error_number) {
        if (!first_error) {
            first_error = error_number;
        }
    }
};

// The names inside the folder `path` ("." and ".." left out). The listing is closed before
// the caller walks on, so a deep tree never holds a descriptor per level.
std::vector<std::string> folder_names(const std::filesystem::path& path, TreeCount& count) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) {
        if (errno != ENOENT && errno != ENOTDIR) {
            count.failed(errno);
        }
        return names;
    }
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0 && errno != ENOENT) {
                count.failed(errno);
            }
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
}

// Walks the tree at `path` without following links, adding what `own` says each entry
// costs by itself; a folder adds its entries to its own cost. Other processes of the user
// share the cache and drop their own transfer folders at any moment: an entry that vanished
// during the walk counts 0. Anything else that cannot be read is left out and its error
// kept; the walk goes on with the rest.
template <typename OwnCost>
void tree_total(const std::filesystem::path& path, const OwnCost& own, TreeCount& count) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            count.failed(errno);
        }
        return;
    }
    count.total = saturating_add(count.total, own(info));
    if (!S_ISDIR(info.st_mode)) {
        return;
    }
    for (const std::string& name : folder_names(path, count)) {
        tree_total(path / name, own, count);
    }
}

// The whole total, or the system's error alone: the paths inside the cache are the peers'.
Result<uint64_t> whole_total(const TreeCount& count) {
    if (count.first_error) {
        return fail(os_error_text(*count.first_error));
    }
    return count.total;
}

uint64_t own_size(const struct stat& info) {
    // Folders and links count as nothing; anything else by its size.
    if (S_ISLNK(info.st_mode) || S_ISDIR(info.st_mode)) {
        return 0;
    }
    return static_cast<uint64_t>(info.st_size);
}

uint64_t own_disk_cost(const struct stat& info) {
    const auto allocated = static_cast<uint64_t>(info.st_blocks) * 512;
    return std::max(
        {static_cast<uint64_t>(std::max<off_t>(info.st_size, 0)), allocated, kCacheEntryCost});
}

// Warns once per cache folder and process that part of it could not be measured: the cache
// is measured for every transfer, and one unreadable folder would otherwise repeat the line
// for each of them.
void warn_unmeasured_once(const std::filesystem::path& cache, int error_number) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        std::lock_guard lock(mutex);
        if (!warned.insert(cache.string()).second) {
            return;
        }
    }
    log_warn("quorvane::clipboard", "кэш буфера {} измерен не полностью: {}", cache.string(),
             os_error_text(error_number));
}

}  // namespace

Result<uint64_t> folder_size(const std::filesystem::path& path) {
    TreeCount count;
    tree_total(path, own_size, count);
    return whole_total(count);
}

Result<uint64_t> disk_cost(const std::filesystem::path& path) {
    TreeCount count;
    tree_total(path, own_disk_cost, count);
    return whole_total(count);
}

uint64_t received_list_cost(std::span<const proto::ClipboardFileEntry> entries) {
    uint64_t total = kCacheEntryCost;  // the transfer's own folder
    for (const auto& entry : entries) {
        total = saturating_add(total, std::max(entry.is_dir ? 0 : entry.size, kCacheEntryCost));
    }
    return total;
}

ReceivedFolder::ReceivedFolder(std::filesystem::path path, UniqueFd fd,
                               std::filesystem::path marker, UniqueFd marker_fd)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      marker_(std::move(marker)),
      marker_fd_(std::move(marker_fd)) {
    // In use while this lives: pruning in any process passes it by.
    (void)::flock(fd_.get(), LOCK_SH | LOCK_NB);
}

ReceivedFolder::~ReceivedFolder() {
    release();
}

ReceivedFolder::ReceivedFolder(ReceivedFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      marker_(std::exchange(other.marker_, {})),
      marker_fd_(std::move(other.marker_fd_)),
      keep_(std::exchange(other.keep_, false)) {}

ReceivedFolder& ReceivedFolder::operator=(ReceivedFolder&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
        marker_ = std::exchange(other.marker_, {});
        marker_fd_ = std::move(other.marker_fd_);
        keep_ = std::exchange(other.keep_, false);
    }
    return *this;
}

void ReceivedFolder::keep() {
    keep_ = true;
    drop_marker();
}

void ReceivedFolder::drop_marker() {
    // Unlinked while still held, so that no sweep can take the folder in between.
    if (!marker_.empty()) {
        ::unlink(marker_.c_str());
        marker_.clear();
    }
    marker_fd_.reset();
}

void ReceivedFolder::release() {
    fd_.reset();
    if (!path_.empty() && !keep_) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A marker left behind a removal that failed lets the next transfer try again.
    std::error_code missing;
    if (keep_ || path_.empty() || !std::filesystem::exists(path_, missing)) {
        drop_marker();
    }
    marker_fd_.reset();
    path_.clear();
}

// Entries are named by the peer: a refusal of the file system gives the system's error alone,
// never the peer's path (up to 2 KiB of it) inside the error.
Result<std::pair<UniqueFd, std::string>> ReceivedFolder::open_parent(std::string_view relative) {
    UniqueFd current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) {
        return fail(os_error_text(errno));
    }
    while (true) {
        const size_t slash = relative.find('/');
        const std::string component(relative.substr(0, slash));
        // The list was checked already; this keeps a mistake from ever leaving the folder.
        if (component.empty() || component == "." || component == "..") {
            return fail("Недопустимое имя: " + escape_peer_text(relative));
        }
        if (slash == std::string_view::npos) {
            return std::pair{std::move(current), component};
        }
        UniqueFd next(::openat(current.get(), component.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return fail(os_error_text(errno));
        }
        current = std::move(next);
        relative.remove_prefix(slash + 1);
    }
}

Status ReceivedFolder::create_folder(std::string_view relative) {
    auto [parent, name] = QV_TRY(open_parent(relative));
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
        return fail(os_error_text(errno));
    }
    return {};
}

Result<UniqueFd> ReceivedFolder::create_file(std::string_view relative) {
    auto [parent, name] = QV_TRY(open_parent(relative));
    UniqueFd file(::openat(parent.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        return fail(os_error_text(errno));
    }
    return file;
}

Result<ReceivedFolder> create_received_folder_in(const std::filesystem::path& cache,
                                                 uint64_t incoming, uint64_t limit) {
    std::error_code error;
    std::filesystem::create_directories(cache, error);
    if (error) {
        return std::unexpected(os_error_at(error.value(), cache));
    }
    struct stat info {};
    if (::lstat(cache.c_str(), &info) != 0) {
        return std::unexpected(os_error_at(errno, cache));
    }
    if (S_ISLNK(info.st_mode)) {
        return fail("Каталог буфера не должен быть ссылкой");
    }
    UniqueFd cache_fd(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!cache_fd) {
        return std::unexpected(os_error_at(errno, cache));
    }
    sweep_orphaned_transfers(cache, cache_fd.get());
    prune_transfer_folders(cache, cache_fd.get());
    // What cannot be measured is left out rather than failing this and every later transfer.
    TreeCount measured;
    tree_total(cache, own_disk_cost, measured);
    if (measured.first_error) {
        warn_unmeasured_once(cache, *measured.first_error);
    }
    const uint64_t used = saturating_add(measured.total, incoming);
    if (used > limit) {
        return fail("Кэш буфера заполнен (2 ГиБ). Очистите " + cache.string() +
                    " после вставки файлов");
    }
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const std::string name = random_folder_name();
        const std::string marker = marker_name(name);
        // The marker first, held for the transfer's life: a sweep that finds it unheld takes the
        // folder.
        UniqueFd marker_fd(::openat(cache_fd.get(), marker.c_str(),
                                    O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!marker_fd) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(os_error_at(errno, cache / marker));
        }
        if (!lock_marker(marker_fd.get())) {
            continue;  // a sweep took it between its making and the lock: it removes it
        }
        if (::mkdirat(cache_fd.get(), name.c_str(), 0700) != 0) {
            const int make_error = errno;
            ::unlinkat(cache_fd.get(), marker.c_str(), 0);
            if (make_error == EEXIST) {
                continue;
            }
            return std::unexpected(os_error_at(make_error, cache / name));
        }
        UniqueFd fd(::openat(cache_fd.get(), name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            const int open_error = errno;
            ::unlinkat(cache_fd.get(), name.c_str(), AT_REMOVEDIR);
            ::unlinkat(cache_fd.get(), marker.c_str(), 0);
            return std::unexpected(os_error_at(open_error, cache / name));
        }
        return ReceivedFolder(cache / name, std::move(fd), cache / marker, std::move(marker_fd));
    }
    return fail("too many temporary files exist at path " + quoted(cache));
}

Result<ReceivedFolder> create_received_folder(uint64_t incoming, uint64_t limit) {
    return create_received_folder_in(QV_TRY(clipboard_cache_folder()), incoming, limit);
}

}  // namespace quorvane::os
