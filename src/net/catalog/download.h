// The download of an offered build: streamed into a private part file, kept
// under the target's name only when its length and SHA-256 equal the offer.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "net/catalog/catalogue_api.h"
#include "net/catalog/http_client.h"
#include "net/catalog/update_site.h"

namespace quorvane::net::catalog {

inline constexpr uint64_t kBuildSizeLimit = 209715200;  // 200 MiB

// The part file beside `target`: the offered file name followed by ".part".
std::filesystem::path part_file_path(const std::filesystem::path& target,
                                     const std::string& file_name);

// Fetches `offer` into `target`. Any failure after the address check leaves no
// part file (except a failed final rename); an older target is replaced only
// by a complete, flushed and verified download.
Status download_build(const UpdateSite& site, const ApiFile& offer,
                      const std::filesystem::path& target, const ProgressCallback& progress);

}  // namespace quorvane::net::catalog
