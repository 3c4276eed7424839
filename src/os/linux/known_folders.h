// The program's folders on Linux: per-user settings, cache and logs under the XDG base
// folders, machine-wide data and logs under /var, the installed program under /opt.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"

namespace quorvane::os {

// The value of an environment variable when it is an absolute path; a relative or empty
// value counts as unset.
std::optional<std::filesystem::path> absolute_env_path(const char* name);

// $HOME when absolute, else the home folder of the password database.
Result<std::filesystem::path> home_folder();

// $XDG_CONFIG_HOME/quorvane (default ~/.config/quorvane): settings, wake files, thumbnails.
Result<std::filesystem::path> user_config_folder();
// $XDG_CACHE_HOME/quorvane (default ~/.cache/quorvane): clipboard cache, update download.
Result<std::filesystem::path> user_cache_folder();
// $XDG_STATE_HOME/quorvane (default ~/.local/state/quorvane): the user roles' log files.
Result<std::filesystem::path> user_state_folder();

// Where the machine-wide folders below hang: "/", or in builds that honour test overrides
// the absolute folder named by QUORVANE_TEST_MACHINE_ROOT, so tests never touch the real ones.
std::filesystem::path machine_root();

// /var/lib/quorvane: machine-wide data (the system host's files, the machine sealing key).
std::filesystem::path machine_data_folder();
// /var/log/quorvane: the log files of the roles that run as root.
std::filesystem::path machine_log_folder();
// /opt/quorvane: the installed program.
std::filesystem::path program_folder();
// /run/quorvane: the input broker's socket and secure frame file (root's).
std::filesystem::path machine_runtime_folder();

// The running program's own file (/proc/self/exe); the error text is the system's.
Result<std::filesystem::path> own_program_path();

// Opens `folder`, creating it (mode `mode`) and its missing parents (0700) when needed,
// without following a link at the folder itself. The folder must belong to `owner`; mode
// bits beyond `mode` are removed so that a folder meant to be private stays private.
Result<UniqueFd> open_owned_folder(const std::filesystem::path& folder, uid_t owner, mode_t mode);

// Opens an existing `folder` without following a link at the folder itself and checks that
// it belongs to `owner` and that nobody else may write in it.
Result<UniqueFd> open_trusted_folder(const std::filesystem::path& folder, uid_t owner);

// A folder of one user inside a folder of root's, worked on through the parent's descriptor
// only (mkdirat/openat, never following a link), so that nothing a user does to the names
// can redirect root.
struct UserSubfolder {
    UniqueFd fd;
    uid_t owner = 0;
};

// Makes `name` in `parent_fd` for `owner` alone (0700) when it is missing and gives it. An
// existing folder of anybody else (root included) is refused, unless `take_over`: then it
// becomes `owner`'s. Group and other rights are always taken away.
Result<UserSubfolder> make_user_subfolder(int parent_fd, const std::string& name, uid_t owner,
                                          bool take_over);
// Opens an existing `name` in `parent_fd` as it is, with its owner; a link, something that is
// no folder, or a folder that anybody but its owner may write in is refused.
Result<UserSubfolder> open_user_subfolder(int parent_fd, const std::string& name);

}  // namespace quorvane::os
