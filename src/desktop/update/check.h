// The update check: does the catalogue offer a build newer than this program?
#pragma once

#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "net/catalog/update_site.h"
#include "net/release/release_info.h"

namespace quorvane::update {

// The program's own version.
inline constexpr std::string_view kAppVersion = "0.2.44";

// Queries the catalogue on the blocking pool: the offer of a newer build for
// this platform, nothing, or an error ("проверка каталога прервана" when the
// query itself was lost).
asio::awaitable<Result<std::optional<net::release::ReleaseInfo>>> find_newer_release(
    net::catalog::UpdateSite site);

}  // namespace quorvane::update
