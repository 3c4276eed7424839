/*
 * Turns version texts into number triples and uses them to pick an update out of a catalogue
 * entry. The comparison is numeric, piece by piece, so 2.10 ranks above 2.9.
 */
#include "net/release/release_info.h"

#include <array>

#include "common/white_space.h"
#include "net/catalog/http_client.h"

namespace quorvane::net::release {

VersionTriple parse_version(std::string_view text) {
    // Without a suffix the find gives npos and the whole text stays. "2.1.0-rc1" becomes (2, 1,
    // 0), equal to plain "2.1.0", so neither is offered over the other.
    text = text.substr(0, text.find_first_of("-+"));
    std::array<uint64_t, 3> parts{};
    for (size_t index = 0; index < parts.size(); ++index) {
        const size_t dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        auto value = catalog::parse_unsigned(trim_white_space(piece), UINT64_MAX);
        parts[index] = value ? *value : 0;
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    return {parts[0], parts[1], parts[2]};
}

std::optional<ReleaseInfo> newer_release(const catalog::CatalogueApp& app,
                                         std::string_view current) {
    for (const catalog::ApiFile& file : app.platforms) {
        if (file.id != catalog::kPlatformId) {
            continue;
        }
        if (!(parse_version(file.version) > parse_version(current))) {
            // The first entry for this platform decides: a later one with a higher version is not
            // looked at.
            return std::nullopt;
        }
        return ReleaseInfo{file.version,
                           app.title,
                           app.notes,
                           file,
                           app.signed_manifest_url,
                           app.signed_signature_url};
    }
    return std::nullopt;
}

}  // namespace quorvane::net::release
