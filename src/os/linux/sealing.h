// Sealing of secrets kept on disk, so that only this user (user scope), only the system host's
// owner and root (owner scope) or only root (machine scope) can unseal them.
// XSalsa20-Poly1305 (libsodium secretbox) under a 32-byte key file, seal.key (0600), that
// belongs to one user and lies in a folder of that user's (0700) or, for the machine, in
// /var/lib/quorvane, root's alone:
//   user scope:    the user's config folder;
//   owner scope:   the system host owner's folder in the machine data folder, which the caller
//                  opens and whose owner it checks (root reads the owner's key from there);
//   machine scope: /var/lib/quorvane.
// A sealed blob is: format version (1), scope, 24-byte nonce, secretbox output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace quorvane::os {

// The key file's name in its folder.
inline constexpr const char* kSealKeyFileName = "seal.key";

// The values are the flags the callers pass: 1 for the user, 5 for the machine; 9 names the
// owner's key, which the callers pass as a folder.
enum class SealScope : uint8_t {
    User = 1,
    Machine = 5,
    Owner = 9,
};

// Where the two key files live and who must own the machine key.
struct SealingKeyFolders {
    std::filesystem::path user;
    std::filesystem::path machine;
    uid_t machine_owner = 0;
};

// The folders this process uses: the user's config folder and /var/lib/quorvane.
Result<SealingKeyFolders> default_sealing_key_folders();

// Seals `data`; creates the scope's key when there is none yet (the machine key only by its
// owner). Errors read "не удалось зашифровать: {}".
Result<std::vector<uint8_t>> protect_data(std::span<const uint8_t> data, SealScope scope);
Result<std::vector<uint8_t>> protect_data(std::span<const uint8_t> data, SealScope scope,
                                          const SealingKeyFolders& folders);

// Unseals a blob with the key of the scope it names. Errors read "не удалось расшифровать: {}";
// damaged data or data sealed under another key is never given back.
Result<std::vector<uint8_t>> unprotect_data(std::span<const uint8_t> sealed);
Result<std::vector<uint8_t>> unprotect_data(std::span<const uint8_t> sealed,
                                            const SealingKeyFolders& folders);

// A folder holding one user's key, opened by the caller, who has checked who owns it. The key
// in it must belong to `owner` and be readable by nobody else; blobs sealed with it name
// `scope`. The descriptor stays the caller's.
struct SealKeyFolder {
    int fd = -1;
    uid_t owner = 0;
    SealScope scope = SealScope::Owner;
    std::filesystem::path path;  // for messages only
};

// Seals with the key in `folder`; a missing key is made for the folder's owner when this
// process runs as that owner or as root.
Result<std::vector<uint8_t>> protect_data(std::span<const uint8_t> data,
                                          const SealKeyFolder& folder);
// Unseals a blob that names the folder's scope with the key in `folder`.
Result<std::vector<uint8_t>> unprotect_data(std::span<const uint8_t> sealed,
                                            const SealKeyFolder& folder);

// The scope a blob names, when it is one of this format.
std::optional<SealScope> sealed_scope(std::span<const uint8_t> sealed);

}  // namespace quorvane::os
