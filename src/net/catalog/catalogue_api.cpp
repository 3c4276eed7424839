/*
 * Queries the catalogue over HTTP and reduces its JSON answer to what the program may download.
 * catalogue_query_task fetches the body, read_catalogue_answer parses it into an ApiApp, and
 * to_catalogue_app filters that into a CatalogueApp. The two stages treat bad input differently: a
 * missing required field or a wrong type makes the whole answer an error, while a well-formed file
 * entry that breaks a download rule is dropped silently and the others are kept.
 */
#include "net/catalog/catalogue_api.h"

#include <unistd.h>

#include <utility>

#include "common/peer_text.h"
#include "common/strict_json.h"
#include "net/catalog/http_client.h"

namespace quorvane::net::catalog {

namespace {

using nlohmann::json;

// A record written as an array may leave out its trailing optional values:
// such an array is read as the object of the values it has.
json with_names(const json& value, std::initializer_list<std::string_view> fields) {
    // An array with all its values, or too many, passes unchanged to RecordFields::open. A shorter
    // one is paired with the names from the front: ["1.2", "Spring"] read as an ApiPast becomes an
    // object with only version and title.
    if (!value.is_array() || value.size() >= fields.size()) {
        return value;
    }
    json object = json::object();
    size_t index = 0;
    for (const std::string_view name : fields) {
        if (index == value.size()) {
            break;
        }
        object[std::string(name)] = value[index++];
    }
    return object;
}

// An absent field becomes an empty string, so callers cannot tell it from one sent empty.
Result<std::string> optional_string(const RecordFields& fields, size_t index) {
    const json* value = fields.optional(index);
    return value == nullptr ? std::string() : QV_TRY(read_json_string(*value));
}

Result<std::optional<std::string>> optional_nullable_string(const RecordFields& fields,
                                                            size_t index) {
    const json* value = fields.optional(index);
    // Absent and null both give nullopt, while a present empty string stays a value.
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>(QV_TRY(read_json_string(*value)));
}

template <class T, class F>
Result<std::vector<T>> read_list(const json* value, F read_one) {
    std::vector<T> out;
    // A missing list counts as empty, but one bad element below fails the whole list and with it
    // the answer.
    if (value == nullptr) {
        return out;
    }
    if (!value->is_array()) {
        return fail(invalid_json_type(*value, "a sequence"));
    }
    for (const json& element : *value) {
        out.push_back(QV_TRY(read_one(element)));
    }
    return out;
}

Result<ApiFile> read_api_file(const json& raw) {
    // A name's position here is both its slot in the array form and the index used below, so
    // reordering the list means changing the indexes too.
    const std::initializer_list<std::string_view> names = {"id",   "version", "file",
                                                           "size", "sha256",  "url"};
    const json value = with_names(raw, names);
    const auto fields = QV_TRY(RecordFields::open(value, api_file_expecting, names));
    ApiFile file;
    file.id = QV_TRY(fields.required_string(0));
    file.version = QV_TRY(optional_string(fields, 1));
    file.file = QV_TRY(fields.required_string(2));
    const nlohmann::json* size = QV_TRY(fields.required(3));
    file.size = QV_TRY(read_json_u64(*size));
    file.sha256 = QV_TRY(fields.required_string(4));
    file.url = QV_TRY(fields.required_string(5));
    return file;
}

Result<ApiPast> read_api_past(const json& raw) {
    const std::initializer_list<std::string_view> names = {"version", "title", "notes",
                                                           "platforms"};
    const json value = with_names(raw, names);
    const auto fields = QV_TRY(RecordFields::open(value, api_past_expecting, names));
    ApiPast past;
    past.version = QV_TRY(fields.required_string(0));
    past.title = QV_TRY(optional_string(fields, 1));
    past.notes = QV_TRY(optional_string(fields, 2));
    past.platforms = QV_TRY(read_list<ApiFile>(fields.optional(3), read_api_file));
    return past;
}

Result<ApiApp> read_api_app(const json& raw) {
    const std::initializer_list<std::string_view> names = {"version",
                                                           "title",
                                                           "notes",
                                                           "platforms",
                                                           "history",
                                                           "signed_manifest_url",
                                                           "signed_signature_url"};
    const json value = with_names(raw, names);
    const auto fields = QV_TRY(RecordFields::open(value, api_app_expecting, names));
    ApiApp app;
    app.version = QV_TRY(fields.required_string(0));
    app.title = QV_TRY(optional_string(fields, 1));
    app.notes = QV_TRY(optional_string(fields, 2));
    app.platforms = QV_TRY(read_list<ApiFile>(fields.optional(3), read_api_file));
    app.history = QV_TRY(read_list<ApiPast>(fields.optional(4), read_api_past));
    app.signed_manifest_url = QV_TRY(optional_nullable_string(fields, 5));
    app.signed_signature_url = QV_TRY(optional_nullable_string(fields, 6));
    return app;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Release notes keep their lines; each line is a peer text of its own.
std::string clean_notes(std::string_view notes) {
    std::string out;
    for (;;) {
        // Splitting before cleaning keeps the line breaks apart from the control characters of a
        // line. The last piece has no newline and takes the rest of the text; after a final
        // newline that piece is empty, so the newline survives.
        const size_t end = notes.find('\n');
        out += sanitize_peer_text(notes.substr(0, end));
        if (end == std::string_view::npos) {
            return out;
        }
        out += '\n';
        notes.remove_prefix(end + 1);
    }
}

}  // namespace

Result<uint64_t> read_json_u64(const json& value) {
    // The JSON library keeps negative and fractional numbers under other types, so -1 and 1.0 are
    // refused, not converted.
    if (!value.is_number_unsigned()) {
        return fail(invalid_json_type(value, "u64"));
    }
    return value.get<uint64_t>();
}

Result<ApiApp> parse_api_app(std::string_view text) {
    const json value = QV_TRY(parse_strict_json(text));
    return read_api_app(value);
}

// Only ASCII letters, digits, '-', '.' and '_' pass, so a slash, a space or a percent escape
// cannot. Refusing a leading dot also rules out "." and ".."; dots inside a name are allowed.
bool is_safe_path_segment(std::string_view text) {
    if (text.empty() || text.size() > 128 || text.front() == '.') {
        return false;
    }
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Accepts exactly the prefix, a folder, a slash and the file name. For a remainder of
// "1.4.2/app.bin" the folder is "1.4.2" and "app.bin" must equal file_name. Since file_name may
// hold no slash or question mark, a deeper path or an added query fails.
bool is_catalogue_download_url(const UpdateSite& site, std::string_view url,
                               std::string_view file_name) {
    const std::string prefix = download_prefix(site);
    if (!url.starts_with(prefix)) {
        return false;
    }
    const std::string_view rest = url.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    const std::string_view folder = rest.substr(0, slash);
    // The loop below lets dots through, so it is these checks that keep "." and ".." from being
    // taken as a folder.
    if (folder.empty() || folder.size() > 32 || folder.front() == '.' ||
        folder.find("..") != std::string_view::npos) {
        return false;
    }
    for (const char c : folder) {
        if ((c < '0' || c > '9') && c != '.') {
            return false;
        }
    }
    return rest.substr(slash + 1) == file_name && is_safe_path_segment(file_name);
}

std::optional<ApiFile> filter_download_file(const UpdateSite& site, const ApiFile& file) {
    if (!is_catalogue_download_url(site, file.url, file.file)) {
        return std::nullopt;
    }
    if (file.sha256.size() != 64) {
        return std::nullopt;
    }
    for (const char c : file.sha256) {
        if (!is_hex_digit(c)) {
            return std::nullopt;
        }
    }
    if (file.size == 0) {
        return std::nullopt;
    }
    // An empty version passes, which matters because read_api_file gives one when the field is
    // absent.
    for (const char c : file.version) {
        if ((c < '0' || c > '9') && c != '.' && c != '+') {
            return std::nullopt;
        }
    }
    ApiFile kept = file;
    // ASCII capitals lie 32 below their small letters ('A' is 65, 'a' is 97). With one case, equal
    // digests also compare equal in ApiFile's operator==.
    for (char& c : kept.sha256) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c + 32);
        }
    }
    return kept;
}

// Kept entries stay in the order the catalogue gave them, duplicates included.
std::vector<ApiFile> collect_download_files(const UpdateSite& site,
                                            const std::vector<ApiFile>& files) {
    std::vector<ApiFile> kept;
    for (const ApiFile& file : files) {
        if (auto copy = filter_download_file(site, file)) {
            kept.push_back(std::move(*copy));
        }
    }
    return kept;
}

CatalogueApp to_catalogue_app(const UpdateSite& site, ApiApp app) {
    CatalogueApp out;
    out.version = std::move(app.version);
    // The catalogue is plain HTTP and unsigned: its texts reach the terminal, the desktop
    // notice and the window only as peer texts.
    out.title = sanitize_peer_text(app.title);
    out.notes = clean_notes(app.notes);
    out.platforms = collect_download_files(site, app.platforms);
    // Past versions go through the same text and file rules as the current one. An entry stays in
    // the history even when none of its files pass, with an empty platforms list.
    for (ApiPast& past : app.history) {
        past.title = sanitize_peer_text(past.title);
        past.notes = clean_notes(past.notes);
        past.platforms = collect_download_files(site, past.platforms);
        out.history.push_back(std::move(past));
    }
    // Absent and null links both end as an empty string here.
    out.signed_manifest_url = app.signed_manifest_url.value_or("");
    out.signed_signature_url = app.signed_signature_url.value_or("");
    return out;
}

Result<CatalogueApp> read_catalogue_answer(const UpdateSite& site, std::string_view body) {
    auto app = parse_api_app(body);
    if (!app) {
        return fail(std::move(app).error().context("каталог отдал не список версий"));
    }
    return to_catalogue_app(site, std::move(*app));
}

Result<std::optional<CatalogueApp>> catalogue_query_task(const UpdateSite& site) {
    const std::string url = catalogue_base(site) + "/api/apps/" + std::string(kProductName);
    const CatalogueAddress address =
        QV_TRY(parse_catalogue_url(url, site.catalogue_host, site.catalogue_port));
    const UniqueFd socket = QV_TRY(connect_catalogue(address.host, address.port));
    QV_TRY(send_http_get(socket.get(), address.host, address.port, address.path));
    const HttpResponse response = QV_TRY(
        read_http_response(socket_reader(socket.get()), kCatalogueAnswerLimit, std::nullopt));
    // A catalogue without this entry is an ordinary result, so it is settled before the body would
    // be read as JSON.
    if (!response.found) {
        return std::optional<CatalogueApp>{};
    }
    // The view borrows response.body, which lives until the function returns; the parsed result
    // owns its strings.
    const std::string_view body(reinterpret_cast<const char*>(response.body.data()),
                                response.body.size());
    return std::optional<CatalogueApp>(QV_TRY(read_catalogue_answer(site, body)));
}

}  // namespace quorvane::net::catalog
