/*
 * Runs the console update from start to end: it asks for a newer release, downloads the build,
 * checks it against the signed release, replaces the program and brings an installed service
 * along. update_command is a coroutine that awaits each step and returns at the first error, while
 * the long work runs on the blocking pool in closures made by the helpers. The order matters:
 * nothing is installed before the check succeeds, and the service step needs the new build already
 * in place.
 */
#include "desktop/update/update_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "common/runtime/blocking.h"
#include "common/system_error.h"
#include "desktop/service/service_files.h"
#include "desktop/update/check.h"
#include "desktop/update/install.h"
#include "desktop/update/progress.h"
#include "desktop/update_paths.h"
#include "net/catalog/download.h"
#include "net/release/signed_list.h"
#include "os/linux/session_child.h"

extern char** environ;

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::update {

namespace {

// Flushed on each call, because the progress line ends without a newline and could otherwise stay
// in the buffer.
void write_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The blocking steps, made outside the coroutine: GCC 12 miscompiles lambdas
// that capture a coroutine's parameters.
auto download_work(const net::catalog::UpdateSite& site, const net::catalog::ApiFile& file,
                   const std::filesystem::path& target,
                   std::shared_ptr<DownloadProgress> progress) {
    // Everything is captured by value, since the work runs outside the coroutine; the shared
    // pointer keeps the progress state alive for as long as the callback needs it.
    return [site, file, target, progress] {
        return net::catalog::download_build(
            site, file, target,
            [progress](uint64_t done, uint64_t total) { (*progress)(done, total); });
    };
}

auto verify_work(const net::catalog::UpdateSite& site, const net::release::ReleaseInfo& release,
                 const std::filesystem::path& target) {
    return [site, release, target] {
        return net::release::check_signed_release(site, release, target, site.release_public_key);
    };
}

// The installed service follows the program: the new build, now in the program's place, brings
// it up to its own version as a child without a terminal, and is waited for.
auto service_step_work(const std::filesystem::path& program) {
    return [program]() -> Status {
        std::vector<std::string> environment;
        // Copies the whole environment of this process for the child; the array ends with a null
        // pointer.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
        auto child = os::SessionChild::spawn(
            program.string(), {program.string(), "--sync-service-update"}, environment);
        if (!child) {
            return fail(std::move(child).error());
        }
        std::optional<int> code;
        // The minute is the length of one wait, not a limit: the loop goes on until there is an
        // exit code.
        while (!code) {
            code = child->wait_exit(std::chrono::minutes(1));
        }
        if (*code != 0) {
            return fail(std::string(kServiceNotUpdated));
        }
        return {};
    };
}

}  // namespace

// The empty paths and the null pointer make update_command choose the defaults: the user's update
// folder, the running program and the real file operations.
UpdateCommandIo console_io() {
    return UpdateCommandIo{[](std::string_view text) { write_to(stdout, text); },
                           [](std::string_view text) { write_to(stderr, text); },
                           {},
                           {},
                           nullptr};
}

asio::awaitable<Status> update_command(command_line::Arguments args, net::catalog::UpdateSite site,
                                       UpdateCommandIo io) {
    auto found = co_await find_newer_release(site);
    if (!found) {
        co_return fail(std::move(found).error());
    }
    auto offer = std::move(*found);
    if (!offer) {
        io.out(fmt::format("Установлена последняя версия ({})\n", kAppVersion));
        co_return Status{};
    }
    const net::release::ReleaseInfo release = std::move(*offer);
    io.out(fmt::format("Вышла версия {}: {}\n", release.version, release.title));
    // With "--check" the offer is only announced; no folder is made and nothing is downloaded.
    if (std::ranges::find(args, "--check") != args.end()) {
        co_return Status{};
    }

    std::filesystem::path folder = io.download_folder;
    if (folder.empty()) {
        folder = QV_CO_TRY(update_dir());
    }
    {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            co_return fail(os_error_text(error.value()));
        }
        // The update folder is private to the user.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
    }
    const std::filesystem::path target = folder / release.file.file;

    auto progress = std::make_shared<DownloadProgress>(io.err);
    auto downloaded = co_await spawn_blocking(download_work(site, release.file, target, progress));
    // A partial file is removed before the error is returned, and a failure to remove it does not
    // hide that error. A cancelled download gets its own wording.
    if (!downloaded) {
        std::error_code ignored;
        std::filesystem::remove(target, ignored);
        if (downloaded.error().is(ErrorKind::Cancelled)) {
            co_return fail(std::move(downloaded).error().context("скачивание прервано"));
        }
        co_return fail(std::move(downloaded).error());
    }
    // Ends the progress line, which only returns the cursor to its start, so that later output
    // begins on a new line.
    io.err("\n");

    // A key of another length stops the update before the check is tried.
    if (site.release_public_key.size() != 32) {
        co_return fail("открытый ключ выпуска");
    }
    auto verified = co_await spawn_blocking(verify_work(site, release, target));
    if (!verified) {
        co_return fail(std::move(verified).error());
    }

    std::filesystem::path program = io.program;
    if (program.empty()) {
        program = QV_CO_TRY(running_program());
    }
    // Installs the bytes that the check returned instead of reading the downloaded file again, so
    // a later change to that file does not reach the program.
    QV_CO_TRY(install_update(program, *verified,
                             io.files != nullptr ? *io.files : system_update_files()));
    // The program is already replaced here: an error from the service step is reported, but the
    // new build stays in place.
    if (service::service_installed()) {
        auto followed = co_await spawn_blocking(service_step_work(program));
        if (!followed) {
            co_return fail(std::move(followed).error());
        }
    }
    io.out(fmt::format("Готово: при следующем запуске будет версия {}\n", release.version));
    co_return Status{};
}

}  // namespace quorvane::update
