// Where the self-update looks: the catalogue over plain HTTP, the release host
// over TLS with its trust anchors and name, and the release signing key. The
// program's own site comes from the build settings; tests make local ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quorvane::net::catalog {

inline constexpr std::string_view kProductName = "quorvane";
// The catalogue's platform entry for this build.
inline constexpr std::string_view kPlatformId = "linux";
inline constexpr std::string_view kManifestPath = "releases/quorvane/version.json";
inline constexpr std::string_view kSignaturePath = "releases/quorvane/version.json.sig";

struct UpdateSite {
    std::string catalogue_host;
    uint16_t catalogue_port = 8080;
    std::string release_host;  // an IP address literal: TCP destination, TLS name, Host value
    uint16_t release_port = 443;
    std::string release_name;  // the DNS name checked when the address does not match
    std::string release_anchors_pem;
    std::vector<uint8_t> release_public_key;  // Ed25519, 32 bytes
    // The longest one exchange with the release host (a check's two files) may take, its
    // connect and each read keeping their own limits within it: a host that answers a byte
    // at a time holds the caller no longer.
    std::chrono::seconds release_exchange_limit{30};
};

// "http://" + host + ":" + port, no trailing slash.
std::string catalogue_base(const UpdateSite& site);
// The download prefix: the base, "/dl/", the product name and "/".
std::string download_prefix(const UpdateSite& site);
// "https://" + the release host (with ":port" unless 443) + "/" + the list's path, and ".sig".
std::string signed_manifest_url(const UpdateSite& site);
std::string signed_signature_url(const UpdateSite& site);

// The program's own site from the build settings: the anchors and the public
// key are read from their installed files (left empty when unreadable).
Result<UpdateSite> builtin_update_site();

}  // namespace quorvane::net::catalog
