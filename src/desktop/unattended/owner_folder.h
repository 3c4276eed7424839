// The owner's folder inside the machine data folder, "owner": the system host's owner keeps
// there the key its settings are sealed with (seal.key), the settings (system-host.bin) and its
// viewer commands (viewer-action.json), all without elevation, while the data folder itself
// stays root's alone. Nobody else may enter it.
//
// Only the elevated install makes the folder, always fresh, and records whom it gave it to in
// root's grant record beside it ("owner.grant"): a folder whose owner the record does not name
// is nobody's, so that no folder an administrator did not give (one an earlier release made
// for a session user, for one) ever serves settings. Root's readers take a file from the
// folder only when the folder's owner wrote it, and settings only when they name that owner.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

#include "common/error.h"
#include "os/linux/known_folders.h"
#include "os/linux/sealing.h"
#include "os/linux/tree_removal.h"

namespace quorvane::unattended {

inline constexpr const char* kOwnerFolderName = "owner";
inline constexpr const char* kOwnerGrantFileName = "owner.grant";

std::filesystem::path owner_folder_path();

// The folder while the elevated install fills it, before it takes its name.
struct NewOwnerFolder {
    const os::UserSubfolder& folder;
    std::filesystem::path path;
};

// The elevated install's part: a fresh, empty folder for `owner`, filled by `fill` while it is
// still root's alone, then given to `owner`, put in place of the former folder in one step and
// recorded in the grant; the former owner's report goes. Whatever a former owner left goes with
// the former folder, removed without following links: at once root's and unenterable, then
// taken and removed for up to 2 s in all, whatever it holds; the rest goes with the service's
// sweep. Any failure before the folder is in place leaves the former folder and grant as they
// were.
quorvane::Status give_owner_folder(
    uid_t owner, const std::function<quorvane::Status(const NewOwnerFolder&)>& fill = {});

// Withdraws the grant and takes the folder from its owner (root's and unenterable at once,
// removed as far as one attempt's passes go) and the owner's report with it: no unattended
// access until the elevated install names an owner again.
quorvane::Status withdraw_owner_folder();

// Removes what is left of former owners' folders, one attempt each within `bounds` (by default
// as far as a removal's passes go); every folder met is root's and unenterable from then on,
// so that a former owner's process still inside can extend nothing. The elevated install sweeps
// so after it gives a folder, in what is left of its time; the service with the sweeper below.
void sweep_former_owner_folders(const os::RemovalBounds& bounds = {});

// The sweep the service makes attempt after attempt, on a thread of its own: as
// sweep_former_owner_folders, but a take that an attempt ends goes on with the next from where
// it stopped, and a leftover is removed only once it is taken whole, so that however large the
// tree, no take starts over, and a process of the former owner extending it is overtaken.
std::function<void(const os::RemovalBounds&)> former_owner_sweeper();

// Removes the system host's report from the data folder unless it is a file of the owner the
// grant names: a former owner's report goes with the grant (the hand-over and the withdrawal
// remove it themselves; the install again once the service, and a former owner's system host
// with it, has stopped).
void drop_former_owner_status();

// The folder as it is, with its owner, for reading; refused unless the grant names its owner.
Result<os::UserSubfolder> open_owner_folder();

// A folder's key, as the owner's window and root's readers use it; it belongs to the folder's
// owner.
os::SealKeyFolder owner_key_folder(const os::UserSubfolder& folder);
os::SealKeyFolder owner_key_folder(const os::UserSubfolder& folder,
                                   const std::filesystem::path& path);

}  // namespace quorvane::unattended
