/*
 * Checks how the catalogue's JSON answer is read, which of its files are kept for download, and
 * how HTTP replies turn into results. Reading is strict, so one malformed record fails the whole
 * answer, while a well-formed file that breaks a download rule is just dropped. The parsing and
 * filtering tests work on strings and a fixed site without any network. The query test talks to a
 * local web server and swaps its handler between calls.
 */
#include "net/catalog/catalogue_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/net/release_fixture.h"
#include "support/net/test_web_server.h"

namespace quorvane::net::catalog {
namespace {

// A valid digest in lower case, which is also the form that an accepted upper-case one must come
// out in.
const std::string kHash(64, 'a');

// Nothing has to listen on these ports: the site only supplies the addresses that URLs are
// compared with.
UpdateSite site() {
    return test::local_update_site(8080, 443, "", {});
}

// The version, size and hash are valid, so the URL and the file name alone decide whether the file
// is kept.
ApiFile offered(std::string url, std::string file) {
    return ApiFile{"linux", "0.2.45", std::move(file), 10, kHash, std::move(url)};
}

TEST(CatalogueAnswer, ReadsTheFormatStrictly) {
    struct Case {
        std::string name;
        std::string body;
        std::string outcome;  // "ok" or the error's full text
    };
    // A complete record for the parser, although its hash and URL would not pass the download
    // rules. Next to it, a second record without `url` must fail the whole answer.
    const std::string file = R"({"id":"linux","file":"q","size":1,"sha256":"x","url":"u"})";
    // A record may also be an array, with fields taken by position and missing ones at the end
    // left at their defaults. Null is accepted for the signed URLs but not for the title, even
    // though the title may be absent.
    const std::vector<Case> cases = {
        {"version alone", R"({"version":"1"})", "ok"},
        {"white space around", " \n{\"version\":\"1\"}\t", "ok"},
        {"unknown keys skipped",
         R"({"version":"1","x":{"y":[1,{}]},"platforms":[{"id":"a","file":"f","size":1,"sha256":"s","url":"u","extra":[null]}]})",
         "ok"},
        {"null signed urls",
         R"({"version":"1","signed_manifest_url":null,"signed_signature_url":null})", "ok"},
        {"record as array with defaults", R"(["1","t"])", "ok"},
        {"file as array", R"({"version":"1","platforms":[["linux","1","f",1,"s","u"]]})", "ok"},
        {"no version", R"({"title":"t"})",
         "каталог отдал не список версий: missing field `version`"},
        {"null version", R"({"version":null})",
         "каталог отдал не список версий: invalid type: null, expected a string"},
        {"null title", R"({"version":"1","title":null})",
         "каталог отдал не список версий: invalid type: null, expected a string"},
        {"one file without url",
         R"({"version":"1","platforms":[)" + file +
             R"(,{"id":"a","file":"f","size":1,"sha256":"s"}]})",
         "каталог отдал не список версий: missing field `url`"},
        {"negative size",
         R"({"version":"1","platforms":[{"id":"a","file":"f","size":-1,"sha256":"s","url":"u"}]})",
         "каталог отдал не список версий: invalid type: integer `-1`, expected u64"},
        {"fractional size",
         R"({"version":"1","platforms":[{"id":"a","file":"f","size":1.5,"sha256":"s","url":"u"}]})",
         "каталог отдал не список версий: invalid type: floating point `1.5`, expected u64"},
        {"duplicate key", R"({"version":"1","version":"2"})",
         "каталог отдал не список версий: duplicate field `version`"},
        {"scalar", "5",
         "каталог отдал не список версий: invalid type: integer `5`, expected struct ApiApp"},
        {"trailing bytes", R"({"version":"1"} x)", ""},
        {"empty body", "", ""},
    };
    for (const auto& c : cases) {
        auto app = read_catalogue_answer(site(), c.body);
        if (c.outcome == "ok") {
            EXPECT_TRUE(app) << c.name << ": " << app.error().full();
        } else if (c.outcome.empty()) {
            // An empty outcome stands for a failure whose detail is not fixed: only the outer
            // message is compared, not the parser's own text.
            ASSERT_FALSE(app) << c.name;
            EXPECT_EQ(app.error().message(), "каталог отдал не список версий") << c.name;
        } else {
            ASSERT_FALSE(app) << c.name;
            EXPECT_EQ(app.error().full(), c.outcome) << c.name;
        }
    }
}

TEST(CatalogueDownloadRules, KeepOnlyFilesAtTheCatalogue) {
    const std::string prefix = download_prefix(site());
    EXPECT_EQ(prefix, "http://127.0.0.1:8080/dl/quorvane/");
    struct Case {
        std::string url;
        std::string file;
        bool kept;
    };
    // After the prefix come exactly a version directory and the file name. The version has digits
    // and dots, no empty part and at most 32 characters: "0..2" and ".1" fail, 32 ones pass and 33
    // do not. The name must equal the file field, has at most 128 characters, and may not start
    // with a dot or contain a space. The last three cases change the host, the port and the scheme
    // in turn.
    const std::vector<Case> cases = {
        {prefix + "0.2.45/q.bin", "q.bin", true},
        {prefix + "0..2/q.bin", "q.bin", false},
        {prefix + ".1/q.bin", "q.bin", false},
        {prefix + "/q.bin", "q.bin", false},
        {prefix + std::string(33, '1') + "/q.bin", "q.bin", false},
        {prefix + std::string(32, '1') + "/q.bin", "q.bin", true},
        {prefix + "0.2a/q.bin", "q.bin", false},
        {prefix + "0.2.45/x/q.bin", "q.bin", false},
        {prefix + "0.2.45/other.bin", "q.bin", false},
        {prefix + "0.2.45/.q", ".q", false},
        {prefix + "0.2.45/" + std::string(129, 'q'), std::string(129, 'q'), false},
        {prefix + "0.2.45/" + std::string(128, 'q'), std::string(128, 'q'), true},
        {prefix + "0.2.45/q bin", "q bin", false},
        {prefix + "0.2.45", "0.2.45", false},
        {"http://127.0.0.2:8080/dl/quorvane/0.2.45/q.bin", "q.bin", false},
        {"http://127.0.0.1:8081/dl/quorvane/0.2.45/q.bin", "q.bin", false},
        {"https://127.0.0.1:8080/dl/quorvane/0.2.45/q.bin", "q.bin", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter_download_file(site(), offered(c.url, c.file)).has_value(), c.kept)
            << c.url;
    }
}

TEST(CatalogueDownloadRules, HashSizeAndVersion) {
    // The URL is valid in all cases, so only the hash, size and version fields decide.
    const std::string url = download_prefix(site()) + "0.2.45/q";
    struct Case {
        std::string sha256;
        uint64_t size;
        std::string version;
        bool kept;
    };
    // An empty version passes, and so does a "+4" suffix, but "-beta" does not. The field need not
    // match the directory in the URL: "1" is kept beside "0.2.45".
    const std::vector<Case> cases = {
        {std::string(63, 'a'), 1, "1", false},
        {std::string(65, 'a'), 1, "1", false},
        {std::string(63, 'a') + "g", 1, "1", false},
        {std::string(64, 'A'), 1, "1", true},
        {kHash, 0, "1", false},
        {kHash, 1, "1.2.3+4", true},
        {kHash, 1, "1.2.3-beta", false},
        {kHash, 1, "", true},
    };
    for (const auto& c : cases) {
        ApiFile file{"linux", c.version, "q", c.size, c.sha256, url};
        auto kept = filter_download_file(site(), file);
        EXPECT_EQ(kept.has_value(), c.kept) << c.sha256 << " " << c.size << " " << c.version;
        if (kept) {
            // This matters for the case of 64 capital A's: the hash must come out in lower case,
            // so later comparisons need not care about case.
            EXPECT_EQ(kept->sha256, kHash);
            EXPECT_EQ(kept->url, url);
        }
    }
}

TEST(CatalogueAnswer, HistoryKeepsEntriesWithTheirFilesFiltered) {
    // The file's URL lies outside the catalogue, so the file is dropped, yet its history entry
    // must stay with an empty list.
    const std::string body = R"({"version":"1","history":[{"version":"0.9","platforms":[
        {"id":"linux","file":"q","size":1,"sha256":"x","url":"http://elsewhere/q"}]}]})";
    auto app = read_catalogue_answer(site(), body);
    ASSERT_TRUE(app) << app.error().full();
    ASSERT_EQ(app->history.size(), 1u);
    EXPECT_EQ(app->history[0].version, "0.9");
    EXPECT_TRUE(app->history[0].platforms.empty());
    // An absent URL reads as an empty string.
    EXPECT_EQ(app->signed_manifest_url, "");
}

// The catalogue is plain HTTP: its texts come out as peer texts, notes line by line.
TEST(CatalogueAnswer, TitlesAndNotesArePeerTexts) {
    nlohmann::json answer = {
        {"version", "1"},
        {"title", test::hostile_title()},
        {"notes", "строка\x1b[2J 1\r\n" + std::string(300, 'n') + "\n\x07"},
        {"history", {{{"version", "0.9"}, {"title", "старая\rверсия"}, {"notes", "a\nb"}}}}};
    auto app = read_catalogue_answer(site(), answer.dump());
    ASSERT_TRUE(app) << app.error().full();
    EXPECT_EQ(app->title, test::cleaned_hostile_title());
    // Control characters go but the printable rest stays, so ESC leaves "[2J" behind. The CR is
    // dropped and the line breaks are kept. Each line is cut by itself, 300 letters to 200, and
    // the last line, a lone control character, becomes empty, hence the closing line break.
    EXPECT_EQ(app->notes, "строка[2J 1\n" + std::string(200, 'n') + "\n");
    ASSERT_EQ(app->history.size(), 1u);
    // A title is a single line: its CR is removed without a space in its place.
    EXPECT_EQ(app->history[0].title, "стараяверсия");
    EXPECT_EQ(app->history[0].notes, "a\nb");
}

TEST(CatalogueQuery, AsksForTheProductAndReadsTheAnswer) {
    test::TestWebServer server([](const std::string& request, test::WebReply& reply) {
        // Any other request line gets a 500, so a wrong path or method shows up as a failed query.
        if (request.starts_with("GET /api/apps/quorvane HTTP/1.1\r\n")) {
            reply.send(test::http_ok(R"({"version":"0.2.45","title":"T"})"));
        } else {
            reply.send("HTTP/1.1 500 x\r\n\r\n");
        }
    });
    // The site takes the port the server really got, so the query reaches this server.
    const UpdateSite local = test::local_update_site(server.port(), 443, "", {});
    auto found = catalogue_query_task(local);
    ASSERT_TRUE(found) << found.error().full();
    // The result has two layers: an error when the query failed, and an empty optional when the
    // catalogue does not know the product.
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->title, "T");

    server.set_handler([](const std::string&, test::WebReply& reply) {
        reply.send("HTTP/1.1 404 Not Found\r\n\r\n");
    });
    auto none = catalogue_query_task(local);
    ASSERT_TRUE(none);
    // A 404 is a successful query that found nothing.
    EXPECT_FALSE(none->has_value());

    server.set_handler([](const std::string&, test::WebReply& reply) {
        // No body follows the header, so the refusal has to come from the declared length and not
        // from counting received bytes.
        reply.send("HTTP/1.1 200 OK\r\nContent-Length: 1000001\r\n\r\n");
    });
    EXPECT_EQ(catalogue_query_task(local).error().full(), "ответ каталога слишком большой");
}

}  // namespace
}  // namespace quorvane::net::catalog
