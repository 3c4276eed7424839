/*
 * Flattens copied files and folders into one list of entries with their local paths. Each root is
 * checked and then walked depth first by one shared walker, so the limits on entry count and total
 * size hold across all roots together. A folder's names are read completely before the walk goes
 * into it. The finished list must also pass the protocol's tree check before it is returned.
 */
#include "os/linux/clipboard_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/system_error.h"
#include "proto/clipboard_files.h"
#include "proto/utf8.h"

namespace quorvane::os {
namespace {

// A copied folder may hold items this many levels below itself.
constexpr int kMaxWalkDepth = 32;

Error os_error(int error_number, const std::filesystem::path& path) {
    return Error(os_error_text(error_number) + " at path \"" + path.string() + "\"");
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

Result<std::vector<std::string>> list_folder(const std::filesystem::path& path) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) {
        return std::unexpected(os_error(errno, path));
    }
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return std::unexpected(os_error(errno, path));
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    proto::sort_entries_by_name(names);
    return names;
}

class Walk {
  public:
    Status item(const std::filesystem::path& path, const std::string& relative, int depth) {
        // A root has depth 0, so items at depth 32 still pass and one at 33 fails. The count is
        // tested before adding, which keeps the list from growing past its maximum.
        if (depth > kMaxWalkDepth || files_.entries.size() >= proto::kClipboardMaxEntries) {
            return fail("Слишком много файлов или вложенных папок");
        }
        struct stat info {};
        // lstat describes a link itself, which is what lets the next check refuse it; stat would
        // report the link's target.
        if (::lstat(path.c_str(), &info) != 0) {
            return std::unexpected(os_error(errno, path));
        }
        if (S_ISLNK(info.st_mode)) {
            return fail("Ссылки через буфер не передаются");
        }
        const bool is_dir = S_ISDIR(info.st_mode);
        if (!is_dir && !S_ISREG(info.st_mode)) {
            // FIFOs, sockets and devices have no content a peer could keep.
            return fail("Именованные каналы, сокеты и устройства не передаются");
        }
        uint64_t size = 0;
        if (!is_dir) {
            size = static_cast<uint64_t>(info.st_size);
            if (size > UINT64_MAX - total_) {
                return fail("Размер");
            }
            total_ += size;
            if (total_ > proto::kClipboardMaxFileBytes) {
                return fail("За раз можно передать до 1 ГиБ");
            }
        }
        // The two lists grow together, so one index serves both. A folder is added before its
        // contents: copying /home/user/docs gives "docs", then "docs/a.txt".
        files_.entries.push_back({relative, size, is_dir});
        files_.sources.push_back(path);
        if (!is_dir) {
            return {};
        }
        const auto names = QV_TRY(list_folder(path));
        for (const std::string& name : names) {
            if (!proto::is_valid_utf8(name)) {
                return fail("Имя файла не в UTF-8");
            }
            QV_TRY(item(path / name, relative + "/" + name, depth + 1));
        }
        return {};
    }

    // Moves the list out, so it can be called only on a walker that is being given up.
    CollectedFiles take() && { return std::move(files_); }

  private:
    CollectedFiles files_;
    uint64_t total_ = 0;
};

}  // namespace

Result<CollectedFiles> collect_file_entries(const std::vector<std::filesystem::path>& roots) {
    Walk walk;
    for (const auto& root : roots) {
        if (!root.is_absolute()) {
            return fail("Нужен локальный абсолютный путь");
        }
        const std::string name = root.filename().string();
        // A path ending in a slash, such as /home/user/docs/, has an empty last component and is
        // refused here, as is the root folder itself.
        if (name.empty() || name == "." || name == ".." || !proto::is_valid_utf8(name)) {
            return fail("Неверное имя файла");
        }
        QV_TRY(walk.item(root, name, 0));
    }
    CollectedFiles files = std::move(walk).take();
    QV_TRY(proto::check_received_tree(files.entries));
    return files;
}

}  // namespace quorvane::os
