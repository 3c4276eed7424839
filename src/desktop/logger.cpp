/*
 * Picks a log file from the first start-up argument, opens it under strict conditions and hands it
 * to the process-wide logger. The same argument decides both the folder and the file name, and the
 * two are joined only when the file is opened. A failure on the way is not passed on: the logger
 * is then built with an empty descriptor.
 */
#include "desktop/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/logger.h"
#include "common/system_error.h"
#include "os/linux/known_folders.h"

namespace quorvane::logger {

// An absent argument compares unequal to each word, so it ends at the general name, as an unknown
// word does.
std::string_view log_file_name(std::optional<std::string_view> first_argument) {
    if (first_argument == "broker") {
        return "quorvane-broker.log";
    }
    if (first_argument == "service-host") {
        return "quorvane-system-host.log";
    }
    if (first_argument == "session") {
        return "quorvane-session.log";
    }
    if (first_argument == "service") {
        return "quorvane-service.log";
    }
    return "quorvane.log";
}

bool is_root_role(std::optional<std::string_view> first_argument) {
    return first_argument == "broker" || first_argument == "service-host" ||
           first_argument == "service";
}

Result<std::filesystem::path> log_folder(std::optional<std::string_view> first_argument) {
    if (is_root_role(first_argument)) {
        return os::machine_log_folder();
    }
    return os::user_state_folder();
}

Result<UniqueFd> open_log_file(const std::filesystem::path& folder, std::string_view name) {
    // The file is opened relative to this descriptor, so renaming or replacing the folder's path
    // after its check cannot redirect the open. `dir` has to stay alive until then.
    auto dir = QV_TRY(os::open_owned_folder(folder, ::geteuid(), 0700));
    const std::string file_name(name);
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the start.
    UniqueFd fd(::openat(
        dir.get(), file_name.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    const auto path_text = [&] { return (folder / file_name).string(); };
    if (!fd) {
        return failf("{}: {}", path_text(), os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return failf("{}: {}", path_text(), os_error_text(errno));
    }
    // O_NOFOLLOW refuses a symbolic link only; a FIFO or device can still open. The type is read
    // from the descriptor, so it describes the very file that will be written.
    if (!S_ISREG(info.st_mode)) {
        return failf("{}: не обычный файл", path_text());
    }
    // Non-blocking mode was wanted for the open alone. Masking out that one bit keeps O_APPEND,
    // which F_SETFL would otherwise clear.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failf("{}: {}", path_text(), os_error_text(errno));
    }
    return fd;
}

bool install_process_logger(std::span<const std::string> arguments) {
    std::optional<std::string_view> first;
    if (!arguments.empty()) {
        // Only a view of the caller's string, used within this call.
        first = arguments.front();
    }
    const LogLevel level = log_level_from_env();
    UniqueFd file;
    if (auto folder = log_folder(first)) {
        if (auto opened = open_log_file(*folder, log_file_name(first))) {
            file = std::move(*opened);
        }
    }
    return install_logger(std::make_unique<Logger>(std::move(file), level));
}

}  // namespace quorvane::logger
