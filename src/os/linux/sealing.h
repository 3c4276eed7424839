// Sealing of secrets kept on disk, so that only this user (user scope) or only this machine's
// privileged processes and the readers they grant (machine scope) can unseal them.
// XSalsa20-Poly1305 (libsodium secretbox) under a 32-byte key file per scope:
//   user scope:    seal.key (0600) in the user's config folder (0700);
//   machine scope: seal.key in /var/lib/quorvane, owned by root, readable by nobody else
//                  unless the installer grants read to the settings owner through the group.
// A sealed blob is: format version (1), scope, 24-byte nonce, secretbox output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/error.h"

namespace quorvane::os {

// The values are the flags the callers pass: 1 for the user, 5 for the machine.
enum class SealScope : uint8_t {
    User = 1,
    Machine = 5,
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

}  // namespace quorvane::os
