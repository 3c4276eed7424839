// The catalogue's JSON answer, the one query the program makes, and the rules
// that decide which offered files may ever be downloaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "net/catalog/update_site.h"

namespace quorvane::net::catalog {

inline constexpr uint64_t kCatalogueAnswerLimit = 1000000;
inline constexpr std::string_view api_app_expecting = "struct ApiApp";
inline constexpr std::string_view api_file_expecting = "struct ApiFile";
inline constexpr std::string_view api_past_expecting = "struct ApiPast";

struct ApiFile {
    std::string id;
    std::string version;
    std::string file;
    uint64_t size = 0;
    std::string sha256;
    std::string url;
    bool operator==(const ApiFile&) const = default;
};

struct ApiPast {
    std::string version;
    std::string title;
    std::string notes;
    std::vector<ApiFile> platforms;
};

struct ApiApp {
    std::string version;
    std::string title;
    std::string notes;
    std::vector<ApiFile> platforms;
    std::vector<ApiPast> history;
    std::optional<std::string> signed_manifest_url;
    std::optional<std::string> signed_signature_url;
};

// The answer reduced to what the program may download.
struct CatalogueApp {
    std::string version;
    std::string title;
    std::string notes;
    std::vector<ApiFile> platforms;
    std::vector<ApiPast> history;
    std::string signed_manifest_url;
    std::string signed_signature_url;
};

// Reads one JSON document as an `ApiApp` (the reader's own error texts).
Result<ApiApp> parse_api_app(std::string_view text);
// An unsigned 64-bit JSON integer.
Result<uint64_t> read_json_u64(const nlohmann::json& value);

bool is_safe_path_segment(std::string_view text);
bool is_catalogue_download_url(const UpdateSite& site, std::string_view url,
                               std::string_view file_name);
// The entry with its "sha256" in lower case, or nothing when a rule drops it.
std::optional<ApiFile> filter_download_file(const UpdateSite& site, const ApiFile& file);
std::vector<ApiFile> collect_download_files(const UpdateSite& site,
                                            const std::vector<ApiFile>& files);
// The filtered form of a parsed answer.
CatalogueApp to_catalogue_app(const UpdateSite& site, ApiApp app);
// A whole body: parsed ("каталог отдал не список версий" over the reader's
// error) and filtered.
Result<CatalogueApp> read_catalogue_answer(const UpdateSite& site, std::string_view body);

// GET /api/apps/quorvane: the answer, nothing when the catalogue has no entry
// (404), or an error. Blocks.
Result<std::optional<CatalogueApp>> catalogue_query_task(const UpdateSite& site);

}  // namespace quorvane::net::catalog
