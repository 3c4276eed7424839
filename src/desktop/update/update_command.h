// `quorvane update [--check]`: find a newer build, download it with a progress
// line, verify it against the signed version list and replace the program.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/command_line.h"
#include "desktop/update/update_files.h"
#include "net/catalog/update_site.h"

namespace quorvane::update {

// When the installed service could not be brought to the new version after the program was
// replaced.
inline constexpr std::string_view kServiceNotUpdated =
    "Приложение обновлено, но служба ещё не обновилась. Откройте Настройки Quorvane и повторите "
    "обновление службы.";

// Where the command prints and what it replaces.
struct UpdateCommandIo {
    std::function<void(std::string_view)> out;  // standard output
    std::function<void(std::string_view)> err;  // standard error
    std::filesystem::path program;              // empty: the running program
    std::filesystem::path download_folder;      // empty: update_dir()
    UpdateFiles* files = nullptr;               // null: the system's
};

// Standard output and error, the running program, its update folder.
UpdateCommandIo console_io();

asio::awaitable<Status> update_command(command_line::Arguments args, net::catalog::UpdateSite site,
                                       UpdateCommandIo io);

}  // namespace quorvane::update
