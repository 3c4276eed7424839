// The offer of a newer build, and version numbers read as numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "net/catalog/catalogue_api.h"

namespace quorvane::net::release {

struct ReleaseInfo {
    std::string version;  // of the chosen file, not of the catalogue's release
    std::string title;
    std::string notes;
    catalog::ApiFile file;
    std::string signed_manifest_url;
    std::string signed_signature_url;
};

using VersionTriple = std::tuple<uint64_t, uint64_t, uint64_t>;

// (major, minor, patch) of the text before any "-" or "+"; a piece that is not
// a number counts as 0, missing pieces too, pieces after the third are ignored.
VersionTriple parse_version(std::string_view text);

// The first entry for this build's platform, when its version is strictly
// above `current`.
std::optional<ReleaseInfo> newer_release(const catalog::CatalogueApp& app,
                                         std::string_view current);

}  // namespace quorvane::net::release
