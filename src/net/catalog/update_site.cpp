/*
 * Puts together the addresses and the keys that an update check uses. builtin_update_site fills an
 * UpdateSite from the build settings or, when test overrides are active, from a site file, and the
 * URL functions derive their texts from that one value. The two sources treat unreadable files
 * differently: a site file fails as a whole, while the built-in site goes on with empty fields.
 */
#include "net/catalog/update_site.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "build_settings.h"
#include "common/hex.h"
#include "common/test_overrides.h"
#include "net/catalog/http_client.h"

namespace quorvane::net::catalog {

namespace {

// Binary mode keeps the bytes as they are. An empty file is a success with an empty string; only a
// file that cannot be opened gives this error.
Result<std::string> read_text_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return failf("не удалось прочитать {}", path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Result<std::vector<uint8_t>> read_key(const std::string& path) {
    const std::string text = QV_TRY(read_text_file(path));
    auto key = decode_hex(text);
    // Text that is not hexadecimal and a key of the wrong length share one error. The 32 bytes
    // correspond to 64 digits.
    if (!key || key->size() != 32) {
        return fail("открытый ключ выпуска");
    }
    return std::move(*key);
}

// "host:port" of a site file line.
Status read_host_port(std::string_view text, std::string& host, uint16_t& port) {
    // Splits at the last colon, so earlier colons stay in the host: "a:b:8080" gives "a:b" and
    // 8080.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return failf("нет порта в {}", text);
    }
    host = std::string(text.substr(0, colon));
    // The bound of 65535 makes the narrowing lossless. The host is already stored if this fails,
    // which does no harm as site_from_file then drops the whole site.
    port = static_cast<uint16_t>(QV_TRY(parse_unsigned(text.substr(colon + 1), 65535)));
    return {};
}

// A development build may be pointed at local hosts by a file named in
// QUORVANE_UPDATE_SITE: lines "catalogue = host:port", "release = host:port",
// "name = ...", "anchors = file", "key = file", "release limit = seconds". Builds without the tests
// have no such switch.
Result<UpdateSite> site_from_file(const std::string& path) {
    // Starts from the defaults of UpdateSite, so a key absent from the file keeps its default,
    // such as port 8080 for the catalogue.
    UpdateSite site;
    std::istringstream lines(QV_TRY(read_text_file(path)));
    std::string line;
    while (std::getline(lines, line)) {
        // The separator includes its spaces, so "name=x" is skipped like a comment. The first one
        // splits the line and later ones belong to the value. Unknown keys are ignored, and a
        // repeated key overwrites the earlier one.
        const size_t equals = line.find(" = ");
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 3);
        if (key == "catalogue") {
            QV_TRY(read_host_port(value, site.catalogue_host, site.catalogue_port));
        } else if (key == "release") {
            QV_TRY(read_host_port(value, site.release_host, site.release_port));
        } else if (key == "name") {
            site.release_name = value;
        } else if (key == "anchors") {
            site.release_anchors_pem = QV_TRY(read_text_file(value));
        } else if (key == "key") {
            site.release_public_key = QV_TRY(read_key(value));
        } else if (key == "release limit") {
            // Accepts 0 to 3600 seconds; a larger number fails the whole file.
            site.release_exchange_limit = std::chrono::seconds(QV_TRY(parse_unsigned(value, 3600)));
        }
    }
    return site;
}

}  // namespace

std::string catalogue_base(const UpdateSite& site) {
    return fmt::format("http://{}:{}", site.catalogue_host, site.catalogue_port);
}

std::string download_prefix(const UpdateSite& site) {
    return fmt::format("{}/dl/{}/", catalogue_base(site), kProductName);
}

std::string signed_manifest_url(const UpdateSite& site) {
    return fmt::format("https://{}/{}", host_value(site.release_host, site.release_port),
                       kManifestPath);
}

std::string signed_signature_url(const UpdateSite& site) {
    return signed_manifest_url(site) + ".sig";
}

Result<UpdateSite> builtin_update_site() {
    if (quorvane::test_overrides_active()) {
        // An unset or empty variable falls through to the built-in site, but a named file that
        // cannot be read is an error, not a fallback.
        if (const char* path = std::getenv("QUORVANE_UPDATE_SITE"); path != nullptr && *path) {
            return site_from_file(path);
        }
    }
    // The ports and the exchange limit are not set here and keep the defaults of UpdateSite.
    UpdateSite site;
    site.catalogue_host = build::kCatalogHost;
    site.release_host = build::kReleaseHost;
    site.release_name = build::kReleaseName;
    // Missing anchors or key do not stop a check of the catalogue: they fail the
    // steps that need them ("не собрать проверку сертификата", "открытый ключ выпуска").
    site.release_anchors_pem = read_text_file(build::kReleaseAnchorsFile).value_or("");
    site.release_public_key =
        read_key(build::kReleasePublicKeyFile).value_or(std::vector<uint8_t>{});
    return site;
}

}  // namespace quorvane::net::catalog
