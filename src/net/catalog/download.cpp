/*
 * Downloads one offered build to disk. download_build checks the offer's address, creates the
 * folder and has fetch_into stream the body into a part file, hashing it on the way so that the
 * file need not be read back. Length and digest are compared after the flush, and only then does
 * the part take the target's name. The address check must come first, because it also limits the
 * file name from which the part path is built.
 */
#include "net/catalog/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/hex.h"
#include "common/system_error.h"
#include "common/write_all.h"
#include "net/catalog/sha256.h"
#include "os/linux/transfer_hints.h"

namespace quorvane::net::catalog {

namespace {

constexpr uint64_t kWritebackStep = 8u << 20;

Error system_error(int number) {
    return Error(os_error_text(number), ErrorKind::Io);
}

Status fetch_into(const UpdateSite& site, const ApiFile& offer, const std::filesystem::path& part,
                  const ProgressCallback& progress) {
    // The catalogue's entry filter sets no upper bound, so the size limit is applied here, before
    // connecting.
    if (offer.size == 0 || offer.size > kBuildSizeLimit) {
        return fail("в каталоге неправдоподобный размер файла");
    }
    const CatalogueAddress address =
        QV_TRY(parse_catalogue_url(offer.url, site.catalogue_host, site.catalogue_port));
    const UniqueFd socket = QV_TRY(connect_catalogue(address.host, address.port));
    QV_TRY(send_http_get(socket.get(), address.host, address.port, address.path));

    // O_TRUNC empties a part left by an earlier run, O_NOFOLLOW refuses a symbolic link under that
    // name, and 0600 keeps the file to its owner.
    const UniqueFd file(
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        return fail(system_error(errno));
    }
    Sha256 hasher;
    uint64_t received = 0;
    uint64_t written = 0;
    uint64_t handed_to_disk = 0;
    const auto write = [&](std::span<const uint8_t> piece) -> Status {
        QV_TRY(write_all(file.get(), piece));
        written += piece.size();
        // The disk writes behind the download, so the flush at the end is short.
        if (written - handed_to_disk >= kWritebackStep) {
            // Only the range not yet handed over is passed: with 3 MiB pieces the first call comes
            // at 9 MiB and covers 0 to 9, the next at 18 MiB covers 9 to 18.
            os::start_writeback(file.get(), handed_to_disk, written - handed_to_disk);
            handed_to_disk = written;
        }
        return {};
    };
    const BodySink sink{write, hasher, received, progress, offer.size};
    const HttpResponse response =
        QV_TRY(read_http_response(socket_reader(socket.get()), offer.size, offer.size, &sink));
    if (!response.found) {
        return fail("файла сборки на каталоге нет");
    }
    if (::fsync(file.get()) != 0) {
        return fail(system_error(errno));
    }
    if (received != offer.size) {
        return failf("скачалось {} байт, в каталоге указано {}", received, offer.size);
    }
    const std::string digest = hex_string(hasher.finish());
    // Case is ignored because an offer need not have passed through filter_download_file, which
    // lowers it.
    if (!equal_ignoring_ascii_case(digest, offer.sha256)) {
        return fail(
            "Скачанный файл не совпал с подписанным списком версий — не ставим. Попробуйте ещё "
            "раз");
    }
    return {};
}

}  // namespace

std::filesystem::path part_file_path(const std::filesystem::path& target,
                                     const std::string& file_name) {
    std::filesystem::path part = target;
    part.replace_filename(file_name + ".part");
    return part;
}

Status download_build(const UpdateSite& site, const ApiFile& offer,
                      const std::filesystem::path& target, const ProgressCallback& progress) {
    if (!is_catalogue_download_url(site, offer.url, offer.file)) {
        return fail("адрес файла обновления не из каталога Quorvane");
    }
    if (target.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(target.parent_path(), error);
        if (error) {
            return fail(system_error(error.value()));
        }
    }
    const std::filesystem::path part = part_file_path(target, offer.file);
    // fetch_into has let go of the file when it returns, so the part can be removed or renamed. A
    // failed removal is ignored to keep the first error as the one reported.
    if (auto fetched = fetch_into(site, offer, part, progress); !fetched) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        return fetched;
    }
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    // Part and target share a folder, so the rename needs no copy between file systems.
    if (::rename(part.c_str(), target.c_str()) != 0) {
        return fail(system_error(errno));
    }
    return {};
}

}  // namespace quorvane::net::catalog
