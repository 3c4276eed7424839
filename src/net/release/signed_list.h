// The version list the makers sign with Ed25519, kept on the release host, and
// the check that a downloaded build agrees with it and with the catalogue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/catalog/update_site.h"
#include "net/release/https_get.h"
#include "net/release/release_info.h"

namespace quorvane::net::release {

inline constexpr uint64_t kManifestLimit = 1000000;
inline constexpr uint64_t kSignatureLimit = 16384;
inline constexpr std::string_view manifest_expecting = "struct Manifest";
inline constexpr std::string_view build_expecting = "struct Build";

struct Build {
    std::string version;
    std::string file;
    uint64_t size = 0;
    std::string sha256;
};

struct Manifest {
    std::string app;
    std::string version;
    std::string date;
    std::string title;
    std::string notes;
    std::optional<Build> windows;
    std::optional<Build> linux_build;
    std::optional<Build> android;
};

// Parses the list (the JSON reader's own error texts).
Result<Manifest> parse_manifest(std::string_view text);
Error corrupt_manifest_error(const Error& reader_error);

// Whether `signature_file` (Base64 of 64 bytes, white space ignored) is a
// valid signature of `list` by `public_key`.
bool signature_matches(std::span<const uint8_t> list, std::span<const uint8_t> signature_file,
                       std::span<const uint8_t> public_key);

// Every check after the two downloads: signature, list, the build for this
// platform against the offer, and the downloaded file against the build. The
// result is the file's content as verified: the bytes to install.
Result<std::vector<uint8_t>> check_signed_list(const ReleaseInfo& release,
                                               std::span<const uint8_t> list,
                                               std::span<const uint8_t> signature_file,
                                               const std::filesystem::path& downloaded,
                                               std::span<const uint8_t> public_key);

// Fetches the list and its signature from the release host, both within the site's exchange
// limit, and checks them; the verified content of the download. A caller that sets
// `abandoned` ends the fetches at once.
Result<std::vector<uint8_t>> check_signed_release(const catalog::UpdateSite& site,
                                                  const ReleaseInfo& release,
                                                  const std::filesystem::path& downloaded,
                                                  std::span<const uint8_t> public_key,
                                                  AbandonFlag abandoned = nullptr);

}  // namespace quorvane::net::release
