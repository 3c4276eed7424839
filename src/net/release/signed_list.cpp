/*
 * Decides whether a downloaded build may be installed, by tying it to a signed list of versions.
 * The list and its signature are fetched over one shared deadline, the signature is checked over
 * the list's raw bytes, and only then is the list parsed. Its Linux entry must agree with the
 * catalogue's offer, and the downloaded file must agree with that entry in size and SHA-256. The
 * first check that fails ends the work with an error for the user; success hands back the file's
 * bytes.
 */
#include "net/release/signed_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base64.h"
#include "common/peer_text.h"
#include "common/strict_json.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "net/catalog/catalogue_api.h"
#include "net/catalog/sha256.h"
#include "net/device_key.h"
#include "net/release/https_get.h"

namespace quorvane::net::release {

namespace {

using nlohmann::json;

// The numbers passed to the field readers are positions in the name list given to open, so
// reordering those names means renumbering the reads below.
Result<Build> read_build(const json& value) {
    const auto fields =
        QV_TRY(RecordFields::open(value, build_expecting, {"version", "file", "size", "sha256"}));
    Build build;
    build.version = QV_TRY(fields.required_string(0));
    build.file = QV_TRY(fields.required_string(1));
    const json* size = QV_TRY(fields.required(2));
    build.size = QV_TRY(catalog::read_json_u64(*size));
    build.sha256 = QV_TRY(fields.required_string(3));
    return build;
}

// A missing field and an explicit null both mean that the platform has no build. A value that is
// present but malformed is an error, which fails the whole list.
Result<std::optional<Build>> optional_build(const RecordFields& fields, size_t index) {
    const json* value = fields.optional(index);
    if (value == nullptr || value->is_null()) {
        return std::optional<Build>{};
    }
    return std::optional<Build>(QV_TRY(read_build(*value)));
}

bool is_hex64(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Looks at the entry alone, before it is compared with anything. The file name must be a single
// safe path segment, and it is escaped in the message because the text came from outside. Refusing
// size 0 also means that the later read of the download has a limit of at least 1.
Status check_build(const Build& build) {
    if (!catalog::is_safe_path_segment(build.file)) {
        return failf("Недопустимое имя файла в списке версий: «{}»", escape_peer_text(build.file));
    }
    if (!is_hex64(build.sha256)) {
        return fail("Испорчен хэш в списке версий");
    }
    if (build.size == 0) {
        return fail("Пустой файл в списке версий");
    }
    return {};
}

constexpr std::string_view kMismatch =
    "Скачанный файл не совпал с подписанным списком версий — не ставим. Попробуйте ещё раз";

// The whole file, opened without following a link, at most `limit` bytes.
Result<std::vector<uint8_t>> read_whole(const std::filesystem::path& path, uint64_t limit) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return fail(
            Error(os_error_text(errno)).context(fmt::format("не прочитать {}", path.string())));
    }
    // The type and size are asked of the open descriptor, not of the path, so they describe the
    // very file that is read below even if the path is replaced meanwhile. Directories, pipes and
    // devices are refused.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return failf("не прочитать {}", path.string());
    }
    std::vector<uint8_t> content;
    // One byte past the limit is enough to tell that the file is not the build.
    const uint64_t room = std::min<uint64_t>(static_cast<uint64_t>(info.st_size), limit + 1);
    content.resize(static_cast<size_t>(room));
    size_t have = 0;
    // The size from fstat is only a first guess, as the file may change while it is read. With
    // limit 100, a 100-byte file fills the buffer, which grows to 101; the next read returns 0 and
    // the result is 100 bytes. A 500-byte file starts with a buffer of 101, fills it and stops
    // there, so the caller sees 101 bytes and a size mismatch instead of an error from here.
    for (;;) {
        if (have == content.size()) {
            if (content.size() > limit) {
                break;
            }
            content.resize(content.size() + 1);
        }
        const ssize_t n = ::read(fd.get(), content.data() + have, content.size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(
                Error(os_error_text(errno)).context(fmt::format("не прочитать {}", path.string())));
        }
        if (n == 0) {
            break;
        }
        have += static_cast<size_t>(n);
    }
    // Drops the spare byte, or the unread tail when the file turned out shorter than fstat said.
    content.resize(have);
    return content;
}

}  // namespace

// As in read_build, the numbers are positions in the name list. The five texts are required, while
// each platform's build may be absent; whether this system has one is decided in
// check_signed_list.
Result<Manifest> parse_manifest(std::string_view text) {
    const json value = QV_TRY(parse_strict_json(text));
    const auto fields = QV_TRY(RecordFields::open(
        value, manifest_expecting,
        {"app", "version", "date", "title", "notes", "windows", "linux", "android"}));
    Manifest manifest;
    manifest.app = QV_TRY(fields.required_string(0));
    manifest.version = QV_TRY(fields.required_string(1));
    manifest.date = QV_TRY(fields.required_string(2));
    manifest.title = QV_TRY(fields.required_string(3));
    manifest.notes = QV_TRY(fields.required_string(4));
    manifest.windows = QV_TRY(optional_build(fields, 5));
    manifest.linux_build = QV_TRY(optional_build(fields, 6));
    manifest.android = QV_TRY(optional_build(fields, 7));
    return manifest;
}

Error corrupt_manifest_error(const Error& reader_error) {
    return Error(fmt::format("Список версий испорчен: {}", reader_error.full()));
}

// The signature file holds base64 text, not raw bytes. Text that is not valid UTF-8, does not
// decode or has the wrong length counts as no match, with no separate error. Both lengths are
// checked before verify_ed25519 is given the buffers.
bool signature_matches(std::span<const uint8_t> list, std::span<const uint8_t> signature_file,
                       std::span<const uint8_t> public_key) {
    const std::string_view text(reinterpret_cast<const char*>(signature_file.data()),
                                signature_file.size());
    if (to_valid_utf8(text) != text) {
        return false;
    }
    const auto signature = base64_decode(text);
    if (!signature || signature->size() != ed25519_signature_size ||
        public_key.size() != ed25519_public_key_size) {
        return false;
    }
    return verify_ed25519(public_key, list, *signature);
}

// The signature comes first, so nothing in the list is parsed or believed before it matches. The
// returned bytes are the ones that were hashed: a caller that uses them, rather than opening the
// path again, gets exactly what was checked.
Result<std::vector<uint8_t>> check_signed_list(const ReleaseInfo& release,
                                               std::span<const uint8_t> list,
                                               std::span<const uint8_t> signature_file,
                                               const std::filesystem::path& downloaded,
                                               std::span<const uint8_t> public_key) {
    if (!signature_matches(list, signature_file, public_key)) {
        return fail(
            "Список версий на сервере подписан не ключом Quorvane — такое обновление не ставим");
    }
    auto manifest =
        parse_manifest(std::string_view(reinterpret_cast<const char*>(list.data()), list.size()));
    if (!manifest) {
        return fail(corrupt_manifest_error(manifest.error()));
    }
    if (manifest->app != catalog::kProductName) {
        return fail("Список версий не от Quorvane");
    }
    // Entries for the other systems are checked too, so a bad hash in the Windows entry refuses
    // the list here as well.
    for (const auto* build : {&manifest->windows, &manifest->linux_build, &manifest->android}) {
        if (build->has_value()) {
            QV_TRY(check_build(**build));
        }
    }
    // This build's platform entry is "linux".
    if (!manifest->linux_build) {
        return fail("в подписанном списке нет сборки для этой системы");
    }
    const Build& build = *manifest->linux_build;
    // From here the signed entry is compared with the catalogue's offer field by field: file name,
    // version, size and hash must all agree before the download is opened.
    if (build.file != release.file.file) {
        return fail("подписанный список указывает на другой файл");
    }
    if (build.version != release.file.version) {
        return fail("версия в подписанном списке не совпала с каталогом");
    }
    // Hex digits are accepted in either case by is_hex64, so the hashes are compared without
    // regard to case.
    if (build.size != release.file.size ||
        !catalog::equal_ignoring_ascii_case(build.sha256, release.file.sha256)) {
        return fail("каталог и подписанный список разошлись");
    }
    std::vector<uint8_t> content = QV_TRY(read_whole(downloaded, build.size));
    // The size is compared first, which also catches the limit + 1 bytes that read_whole returns
    // for a file that is too long, without hashing them.
    if (content.size() != build.size ||
        !catalog::equal_ignoring_ascii_case(catalog::sha256_hex(content), build.sha256)) {
        return fail(std::string(kMismatch));
    }
    return content;
}

// The catalogue's two addresses must equal those derived from the site, but they are only
// compared. The requests themselves use the site and the fixed paths, so the catalogue cannot
// steer them elsewhere.
Result<std::vector<uint8_t>> check_signed_release(const catalog::UpdateSite& site,
                                                  const ReleaseInfo& release,
                                                  const std::filesystem::path& downloaded,
                                                  std::span<const uint8_t> public_key,
                                                  AbandonFlag abandoned) {
    const std::string expected = catalog::signed_manifest_url(site);
    if (release.signed_manifest_url != expected ||
        release.signed_signature_url != catalog::signed_signature_url(site)) {
        return failf("подписанный список Quorvane лежит на {}", expected);
    }
    // One end time covers both requests: with a limit of 30 s, a list that took 20 s leaves 10 s
    // for the signature. Each call gets its own copy, and the copies share the abandon flag, so
    // setting it stops whichever request is running.
    const auto deadline =
        ExchangeDeadline::after(site.release_exchange_limit, std::move(abandoned));
    const auto list =
        QV_TRY(https_get(site, catalog::kManifestPath, kManifestLimit, nullptr, deadline));
    const auto signature =
        QV_TRY(https_get(site, catalog::kSignaturePath, kSignatureLimit, nullptr, deadline));
    return check_signed_list(release, list, signature, downloaded, public_key);
}

}  // namespace quorvane::net::release
