// Bytes from the catalogue and the release host through every reader of the
// self-update: the HTTP response reader (cut into reads of any size), the
// catalogue answer with its download rules, the version list, catalogue URLs
// and version numbers. Whatever is accepted keeps the readers' promises.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/catalog/catalogue_api.h"
#include "net/catalog/http_client.h"
#include "net/release/release_info.h"
#include "net/release/signed_list.h"

namespace {

namespace catalog = quorvane::net::catalog;
namespace release = quorvane::net::release;

// Marked as never returning, so the shared fault() it calls must end the run: coming back from it
// would be undefined behaviour.
[[noreturn]] void fault(const char* what) {
    quorvane::fuzz::fault("update_fuzz", what);
}

// The catalogue answer is read and its kept URLs are checked against this same site, so both sides
// judge by the same hosts.
catalog::UpdateSite site() {
    catalog::UpdateSite out;
    out.catalogue_host = "192.0.2.21";
    out.release_host = "192.0.2.20";
    return out;
}

void http_response(quorvane::fuzz::InputReader& reader) {
    // The added 1 gives reads of 1 to 256 bytes; a piece of 0 would return nothing while input is
    // left, which looks like the end of the stream.
    const size_t piece = 1 + reader.byte();
    const uint64_t limit = reader.u16();
    const std::string_view rest(reinterpret_cast<const char*>(reader.rest().data()),
                                reader.rest().size());
    size_t offered = 0;
    const catalog::StreamRead read = [&](std::span<uint8_t> buffer) -> quorvane::Result<size_t> {
        if (offered >= rest.size()) {
            return size_t{0};
        }
        // The smallest of the three wins: with a piece of 100, a buffer of 64 and 30 bytes left,
        // 30 are copied. This keeps the copy inside both the buffer and the input.
        const size_t n = std::min({piece, buffer.size(), rest.size() - offered});
        std::copy_n(rest.data() + offered, n, buffer.data());
        offered += n;
        return n;
    };
    std::string written;
    catalog::Sha256 hasher;
    uint64_t received = 0;
    uint64_t last_report = 0;
    const catalog::ProgressCallback progress = [&](uint64_t done, uint64_t) { last_report = done; };
    // The checks below read written, hasher, received and last_report after the call, so the sink
    // has to work on these locals and not on copies.
    const catalog::BodySink sink{[&](std::span<const uint8_t> bytes) -> quorvane::Status {
                                     written.append(bytes.begin(), bytes.end());
                                     return {};
                                 },
                                 hasher, received, progress, limit};
    // The piece size also picks the mode: a first byte of 4 gives pieces of 5 and the sink, a
    // first byte of 5 gives pieces of 6 and a body kept in the response.
    const bool use_sink = (piece & 1) != 0;
    catalog::Sha256 body_hasher;
    auto response = catalog::read_http_response(read, limit, std::nullopt,
                                                use_sink ? &sink : nullptr, &body_hasher);
    if (!response) {
        if (response.error().full().empty()) {
            fault("an error without a text");
        }
        // The peer's words (a status line) join the error only as a peer text.
        if (!quorvane::fuzz::is_clean_text(response.error().full(), 300)) {
            fault("an error that carries the peer's bytes uncleaned");
        }
        return;
    }
    if (!response->found) {
        return;
    }
    const size_t body = use_sink ? written.size() : response->body.size();
    if (body > limit) {
        fault("a body above the limit");
    }
    // All three start at zero, so an empty body passes even if no progress was ever reported.
    if (use_sink && (received != written.size() || last_report != received)) {
        fault("the sink's count, bytes and reports disagree");
    }
    // Hashed beside the reads: the digest is that of the bytes delivered.
    const auto delivered =
        use_sink ? std::span(reinterpret_cast<const uint8_t*>(written.data()), written.size())
                 : std::span<const uint8_t>(response->body);
    // The digest built up during the reads is compared with one taken over the whole body at once.
    // With a sink its own hasher is checked, otherwise body_hasher.
    if ((use_sink ? hasher : body_hasher).finish() != [&] {
            catalog::Sha256 again;
            again.add(delivered);
            return again.finish();
        }()) {
        fault("a digest of other bytes than the body");
    }
}

void catalogue_answer(std::string_view text) {
    auto app = catalog::read_catalogue_answer(site(), text);
    if (!app) {
        // The message is compared word for word, so changing it in the reader means changing it
        // here too.
        if (app.error().message() != "каталог отдал не список версий") {
            fault("a refused answer without its message");
        }
        if (!quorvane::fuzz::is_clean_text(app.error().full(), 300)) {
            fault("a refused answer's error carries its bytes uncleaned");
        }
        return;
    }
    // The loop variable hides the parameter of the same name. Its address tells the title from the
    // notes: a line feed may stay in the notes but not in the title, while a tab is a fault in
    // both.
    for (const std::string* text : {&app->title, &app->notes}) {
        for (const char c : *text) {
            // Where char is signed, a UTF-8 byte such as 0xD0 would be negative and count as below
            // 0x20; the cast prevents that.
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\n') || byte == 0x7f || (c == '\n' && text == &app->title)) {
                fault("a control character kept in a catalogue text");
            }
        }
    }
    for (const auto& file : app->platforms) {
        // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits.
        if (!catalog::is_catalogue_download_url(site(), file.url, file.file) || file.size == 0 ||
            file.sha256.size() != 64) {
            fault("a kept file that breaks a download rule");
        }
        for (const char c : file.sha256) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
                fault("a kept hash not in lower-case hexadecimal");
            }
        }
    }
    (void)release::newer_release(*app, "0.2.44");
}

void version_list(std::string_view text) {
    auto manifest = release::parse_manifest(text);
    if (!manifest && manifest.error().full().empty()) {
        fault("a refused list without a text");
    }
    if (!manifest && !quorvane::fuzz::is_clean_text(manifest.error().full(), 300)) {
        fault("a refused list's error carries its bytes uncleaned");
    }
    const std::vector<uint8_t> key(32, 7);
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The input serves as both the signed bytes and the signature, and this runs even when the
    // list was refused above.
    if (release::signature_matches(bytes, bytes, key)) {
        fault("a signature accepted for a key nobody holds");
    }
}

void small_texts(std::string_view text) {
    auto address = catalog::parse_catalogue_url(text, "192.0.2.21", 8080);
    // A refusal is fine for any text; only an accepted URL has to carry the host and port that
    // were asked for.
    if (address && (address->host != "192.0.2.21" || address->port != 8080)) {
        fault("a URL of another catalogue accepted");
    }
    (void)release::parse_version(text);
    (void)catalog::is_safe_path_segment(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvane::fuzz::InputReader reader(std::span(data, size));
    const uint8_t which = reader.byte();
    // Taking the rest here must not use it up, since http_response goes on reading its piece size
    // and limit from the same reader.
    const std::span<const uint8_t> rest_bytes = reader.rest();
    const std::string_view rest(reinterpret_cast<const char*>(rest_bytes.data()),
                                rest_bytes.size());
    // The remainder lets every first byte reach a case: 6 leaves 2 and goes to the version list.
    switch (which % 4) {
        case 0:
            http_response(reader);
            break;
        case 1:
            catalogue_answer(rest);
            break;
        case 2:
            version_list(rest);
            break;
        default:
            small_texts(rest);
            break;
    }
    return 0;
}
