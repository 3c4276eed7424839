/*
 * Encrypts and authenticates byte strings with a secret key read from a file, and opens them
 * again. Each public call turns a scope or a caller's folder into a KeyLocation, loads the key
 * through it, and then runs libsodium's secretbox. Sealing may create a missing key, while
 * unsealing never does, because a fresh key could not open anything sealed earlier. The scope is
 * stored in the sealed bytes, so the variants that take no single folder can pick the key from the
 * data itself. Keys live in memory just for the duration of one call.
 */
#include "os/linux/sealing.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "common/hex.h"
#include "common/random.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "os/linux/known_folders.h"

namespace quorvane::os {
namespace {

constexpr uint8_t kFormatVersion = 1;
// Byte 0 is the format version and byte 1 the scope; nonce, MAC and ciphertext follow. Sealed data
// is thus 2 + 24 + 16 = 42 bytes longer than its input.
constexpr size_t kHeaderSize = 2;
constexpr size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceSize = crypto_secretbox_NONCEBYTES;
constexpr size_t kMacSize = crypto_secretbox_MACBYTES;
constexpr const char* kKeyFileName = kSealKeyFileName;

// The key size is also the exact size demanded of the key file, so another value would make
// existing files unreadable; the build stops instead.
static_assert(kKeySize == 32);

// A key that is wiped from memory when it goes.
struct SealKey {
    std::array<uint8_t, kKeySize> bytes{};
    SealKey() = default;
    SealKey(const SealKey&) = delete;
    SealKey& operator=(const SealKey&) = delete;
    // Moving an array copies its bytes, so the source is zeroed at once rather than holding a
    // second copy until its destructor runs.
    SealKey(SealKey&& other) noexcept : bytes(other.bytes) {
        sodium_memzero(other.bytes.data(), kKeySize);
    }
    // A plain memset just before the object dies could be optimized away; sodium_memzero is not.
    ~SealKey() { sodium_memzero(bytes.data(), kKeySize); }
};

// One scope's key file and the rules it must meet.
struct KeyLocation {
    // When `dir` is given, this path serves error messages only.
    std::filesystem::path folder;
    // The folder when the caller opened it already; -1 to open `folder` here.
    int dir = -1;
    // The key file must belong to this uid, and a key made by root for someone else is handed to
    // it.
    uid_t owner = 0;
    mode_t folder_mode = 0700;
    // Permission bits the key file must not have.
    mode_t forbidden_bits = 077;
    // Whether this process may create the folder and the key.
    bool may_create = false;
};

// With null `folders` the standard places are used. The owner scope has no standard place, so it
// fails here and works only through the SealKeyFolder overloads.
Result<KeyLocation> location_for(SealScope scope, const SealingKeyFolders* folders) {
    KeyLocation location;
    if (scope == SealScope::User) {
        location.folder = folders != nullptr ? folders->user : QV_TRY(user_config_folder());
        location.owner = ::geteuid();
        location.folder_mode = 0700;
        location.forbidden_bits = 077;
        location.may_create = true;
    } else if (scope == SealScope::Machine) {
        location.folder = folders != nullptr ? folders->machine : machine_data_folder();
        location.owner = folders != nullptr ? folders->machine_owner : 0;
        location.folder_mode = 0755;
        // The owner's group may be given read access; nothing more.
        location.forbidden_bits = 027;
        // With the default folders the owner is 0, so only a process running as root makes the
        // machine key; others can at most read an existing one.
        location.may_create = ::geteuid() == location.owner;
    } else {
        return fail("ключ владельца не указан");
    }
    return location;
}

// The descriptor is borrowed: nothing here closes it, and it must stay open for the whole call.
KeyLocation location_in(const SealKeyFolder& folder) {
    KeyLocation location;
    location.folder = folder.path;
    location.dir = folder.fd;
    location.owner = folder.owner;
    location.forbidden_bits = 077;
    // Root makes the key of a folder it has just given to its owner; nobody else makes a key
    // for another user.
    location.may_create = ::geteuid() == folder.owner || ::geteuid() == 0;
    return location;
}

std::string key_path_text(const KeyLocation& location) {
    return (location.folder / kKeyFileName).string();
}

// Reads at explicit offsets from 0, so the descriptor's position neither matters nor moves. Short
// reads and EINTR continue the loop; a read of 0 means the file ended early and must fail, or the
// loop would never finish.
Status read_exact(int fd, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        if (got == 0) {
            return fail("файл короче ключа");
        }
        done += static_cast<size_t>(got);
    }
    return {};
}

// Reads the key file in `dir`; ENOENT is reported through `missing`.
Result<SealKey> read_key_file(int dir, const KeyLocation& location, bool& missing) {
    missing = false;
    // Not blocking: in a folder of a user's, root could otherwise meet a FIFO there and wait.
    UniqueFd fd(
        ::openat(dir, kKeyFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        // Only ENOENT counts as missing. A link, a permission error or a file refused below leaves
        // this false, so load_key reports the error and does not try to make a key.
        missing = errno == ENOENT;
        return failf("{}: {}", key_path_text(location), os_error_text(errno));
    }
    // The checks look at the open descriptor, not the name, so they describe the very file that is
    // read even if the name is replaced meanwhile.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return failf("{}: {}", key_path_text(location), os_error_text(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return failf("{}: не обычный файл", key_path_text(location));
    }
    if (info.st_uid != location.owner) {
        return failf("{}: файл ключа принадлежит другому пользователю", key_path_text(location));
    }
    // For example, mode 0640 passes with 027 (no common bits) but is refused with 077, which
    // leaves 040.
    if ((info.st_mode & location.forbidden_bits) != 0) {
        return failf("{}: файл ключа доступен другим пользователям (права {:04o})",
                     key_path_text(location), info.st_mode & 07777);
    }
    // An empty or truncated file is an error and is not replaced: the caller sees it as present.
    if (info.st_size != static_cast<off_t>(kKeySize)) {
        return failf("{}: размер файла ключа {} байт вместо {}", key_path_text(location),
                     info.st_size, kKeySize);
    }
    SealKey key;
    if (auto read = read_exact(fd.get(), key.bytes); !read) {
        return failf("{}: {}", key_path_text(location), read.error().full());
    }
    return key;
}

// Writes a new key through a unique temporary file and moves it into place only if no key
// is there yet: when two processes create a key at once, both end up with the one that won.
Result<SealKey> create_key_file(int dir, const KeyLocation& location) {
    SealKey key;
    random_bytes(key.bytes);
    uint8_t suffix[8];
    random_bytes(suffix);
    const std::string temporary = fmt::format("{}.{}.tmp", kKeyFileName, hex_string(suffix));
    // Takes errno at the moment of the call, which is why the cleanups below save it before
    // unlinkat and restore it afterwards.
    const auto failure = [&](std::string_view what) {
        return failf("{}: {}: {}", key_path_text(location), what, os_error_text(errno));
    };
    {
        UniqueFd fd(::openat(dir, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            return failure("создание");
        }
        // The umask can take bits away from the mode given to openat: 0277 would leave 0400. This
        // sets exactly 0600.
        if (::fchmod(fd.get(), 0600) != 0) {
            const int saved = errno;
            ::unlinkat(dir, temporary.c_str(), 0);
            errno = saved;
            return failure("права");
        }
        // Root making the key of another user's folder gives it to that user.
        if (::geteuid() != location.owner &&
            ::fchown(fd.get(), location.owner, static_cast<gid_t>(-1)) != 0) {
            const int saved = errno;
            ::unlinkat(dir, temporary.c_str(), 0);
            errno = saved;
            return failure("владелец");
        }
        // The contents are flushed before the file gets its final name, so a crash should not
        // leave that name on an incomplete key. A failed write_all is reported as EIO; errno is
        // used for fsync alone.
        if (auto written = write_all(fd.get(), key.bytes); !written || ::fsync(fd.get()) != 0) {
            const int saved = written ? errno : EIO;
            ::unlinkat(dir, temporary.c_str(), 0);
            errno = saved;
            return failure("запись");
        }
    }
    int moved = ::renameat2(dir, temporary.c_str(), dir, kKeyFileName, RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // File systems without RENAME_NOREPLACE: a hard link never replaces either.
        moved = ::linkat(dir, temporary.c_str(), dir, kKeyFileName, 0);
        // After a successful link the temporary name is still there as a second name of the key,
        // so it is removed whatever the result; the saved errno is what the checks below need.
        const int saved = errno;
        ::unlinkat(dir, temporary.c_str(), 0);
        errno = saved;
    }
    if (moved != 0) {
        const int saved = errno;
        ::unlinkat(dir, temporary.c_str(), 0);
        // The loser drops its own key and reads the winner's with all the usual checks. Returning
        // its own would seal data with a key that no file holds.
        if (saved == EEXIST) {
            bool missing = false;
            return read_key_file(dir, location, missing);  // another process was first
        }
        errno = saved;
        return failure("переименование");
    }
    ::fsync(dir);
    return key;
}

// Opens the folder unless the caller did, then reads the key, creating it only if it is absent,
// creation was asked for, and the location allows it.
Result<SealKey> load_key(const KeyLocation& location, bool create_if_missing) {
    const bool create = create_if_missing && location.may_create;
    UniqueFd opened;
    if (location.dir < 0) {
        opened =
            create
                ? QV_TRY(open_owned_folder(location.folder, location.owner, location.folder_mode))
                : QV_TRY(open_trusted_folder(location.folder, location.owner));
    }
    // `opened` owns a descriptor opened here and keeps it valid until the return; a caller's
    // descriptor is used without being owned.
    const int dir = location.dir < 0 ? opened.get() : location.dir;
    bool missing = false;
    auto key = read_key_file(dir, location, missing);
    // A key file that exists but was refused gives its error and is left alone, since replacing it
    // would make all data sealed with it unreadable.
    if (!key && missing && create) {
        return create_key_file(dir, location);
    }
    return key;
}

Result<std::vector<uint8_t>> seal_with(std::span<const uint8_t> data, SealScope scope,
                                       const KeyLocation& location) {
    ensure_sodium();
    const SealKey key = QV_TRY(load_key(location, true));
    // Ten bytes of data give 2 + 24 + 16 + 10 = 52; empty data is valid and gives 42.
    std::vector<uint8_t> sealed(kHeaderSize + kNonceSize + kMacSize + data.size());
    sealed[0] = kFormatVersion;
    sealed[1] = static_cast<uint8_t>(scope);
    uint8_t* nonce = sealed.data() + kHeaderSize;
    // A nonce must not repeat under one key. At 24 bytes a random one is enough without a counter,
    // and sealing the same data twice gives different results.
    randombytes_buf(nonce, kNonceSize);
    if (crypto_secretbox_easy(nonce + kNonceSize, data.data(), data.size(), nonce,
                              key.bytes.data()) != 0) {
        return fail("шифрование не удалось");
    }
    return sealed;
}

Result<std::vector<uint8_t>> seal(std::span<const uint8_t> data, SealScope scope,
                                  const SealingKeyFolders* folders) {
    const KeyLocation location = QV_TRY(location_for(scope, folders));
    return seal_with(data, scope, location);
}

// The length check comes first: it makes both header bytes readable and keeps the subtractions in
// unseal_with from wrapping around.
Result<SealScope> checked_scope(std::span<const uint8_t> sealed) {
    if (sealed.size() < kHeaderSize + kNonceSize + kMacSize) {
        return fail("данные повреждены: слишком короткие");
    }
    auto scope = sealed_scope(sealed);
    if (!scope) {
        return failf("неизвестный формат данных ({}, {})", sealed[0], sealed[1]);
    }
    return *scope;
}

// `sealed` must have passed checked_scope.
Result<std::vector<uint8_t>> unseal_with(std::span<const uint8_t> sealed,
                                         const KeyLocation& location) {
    ensure_sodium();
    const SealKey key = QV_TRY(load_key(location, false));
    const uint8_t* nonce = sealed.data() + kHeaderSize;
    const uint8_t* box = nonce + kNonceSize;
    // From 52 sealed bytes the box is 52 - 2 - 24 = 26, MAC included, which leaves 10 bytes of
    // data.
    const size_t box_size = sealed.size() - kHeaderSize - kNonceSize;
    std::vector<uint8_t> data(box_size - kMacSize);
    // The MAC is verified before anything is returned. A wrong key and altered bytes fail alike,
    // so one message covers both.
    if (crypto_secretbox_open_easy(data.data(), box, box_size, nonce, key.bytes.data()) != 0) {
        return fail("данные повреждены или запечатаны другим ключом");
    }
    return data;
}

Result<std::vector<uint8_t>> unseal(std::span<const uint8_t> sealed,
                                    const SealingKeyFolders* folders) {
    const SealScope scope = QV_TRY(checked_scope(sealed));
    const KeyLocation location = QV_TRY(location_for(scope, folders));
    return unseal_with(sealed, location);
}

// Here the caller fixes the key, so the scope stored in the data must agree with the folder's; a
// mismatch is reported before the key file is touched.
Result<std::vector<uint8_t>> unseal_in(std::span<const uint8_t> sealed,
                                       const SealKeyFolder& folder) {
    const SealScope scope = QV_TRY(checked_scope(sealed));
    if (scope != folder.scope) {
        return fail("данные запечатаны ключом другой области");
    }
    return unseal_with(sealed, location_in(folder));
}

}  // namespace

std::optional<SealScope> sealed_scope(std::span<const uint8_t> sealed) {
    if (sealed.size() < kHeaderSize || sealed[0] != kFormatVersion) {
        return std::nullopt;
    }
    // Comparing with the known scopes keeps an unknown byte from becoming an enum value. Two bytes
    // are enough for an answer here, so a result does not mean that the data is complete.
    for (const SealScope scope : {SealScope::User, SealScope::Machine, SealScope::Owner}) {
        if (sealed[1] == static_cast<uint8_t>(scope)) {
            return scope;
        }
    }
    return std::nullopt;
}

// The folder's own scope goes into the header, which is what lets unseal_in accept the data with
// the same folder.
Result<std::vector<uint8_t>> protect_data(std::span<const uint8_t> data,
                                          const SealKeyFolder& folder) {
    return with_context(seal_with(data, folder.scope, location_in(folder)),
                        "не удалось зашифровать");
}

Result<std::vector<uint8_t>> unprotect_data(std::span<const uint8_t> sealed,
                                            const SealKeyFolder& folder) {
    return with_context(unseal_in(sealed, folder), "не удалось расшифровать");
}

// Fails when the user's folder cannot be determined, even if only the machine's is wanted.
Result<SealingKeyFolders> default_sealing_key_folders() {
    SealingKeyFolders folders;
    folders.user = QV_TRY(user_config_folder());
    folders.machine = machine_data_folder();
    folders.machine_owner = 0;
    return folders;
}

// Passing null makes location_for look up just the folder this scope needs, so machine sealing
// does not depend on the user's folder.
Result<std::vector<uint8_t>> protect_data(std::span<const uint8_t> data, SealScope scope) {
    return with_context(seal(data, scope, nullptr), "не удалось зашифровать");
}

Result<std::vector<uint8_t>> protect_data(std::span<const uint8_t> data, SealScope scope,
                                          const SealingKeyFolders& folders) {
    return with_context(seal(data, scope, &folders), "не удалось зашифровать");
}

Result<std::vector<uint8_t>> unprotect_data(std::span<const uint8_t> sealed) {
    return with_context(unseal(sealed, nullptr), "не удалось расшифровать");
}

// Opens only what was sealed with the key in these same folders; the scope byte chooses between
// the two.
Result<std::vector<uint8_t>> unprotect_data(std::span<const uint8_t> sealed,
                                            const SealingKeyFolders& folders) {
    return with_context(unseal(sealed, &folders), "не удалось расшифровать");
}

}  // namespace quorvane::os
