/*
 * Tests the path of an update from version text to accepted bytes: parsing and comparing versions,
 * choosing an offer from the catalogue, then checking the downloaded file against a signed list.
 * The fixture starts with a file, a release and a list that agree with one another, and its tests
 * spoil one of them at a time to see which refusal comes back. Edited lists are signed again, so
 * they get past the signature check and reach the rule under test. The last test fetches the list
 * and its signature from a local web server before the same check.
 */
#include "net/release/signed_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/catalog/sha256.h"
#include "support/net/release_fixture.h"
#include "support/net/test_ca.h"
#include "support/net/test_web_server.h"
#include "support/temp_dir.h"

namespace quorvane::net::release {
namespace {

// Gives a view, not a copy: the text must outlive the span, so callers should pass a named string
// when the span is kept beyond one expression.
std::span<const uint8_t> bytes_of(std::string_view text) {
    return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(VersionNumbers, CompareAsNumbers) {
    struct Case {
        std::string text;
        VersionTriple triple;
    };
    // A part that does not start with a digit counts as 0 but keeps its place, so "1.x.3" gives 1,
    // 0, 3. Text from a plus sign on is dropped before the split, which is why "1.+.3" loses its 3
    // and "+1.2.3" gives zeros. A number too large to hold becomes 0 and is not clamped, and a
    // fourth part is ignored.
    const std::vector<Case> cases = {
        {"0.2.44", {0, 2, 44}},  {"1.2", {1, 2, 0}},        {"", {0, 0, 0}},
        {"1.x.3", {1, 0, 3}},    {"1.2.3.4", {1, 2, 3}},    {"1 . 2 . 3", {1, 2, 3}},
        {"ver1.2.3", {0, 2, 3}}, {"1.2.3-beta", {1, 2, 3}}, {"1.2.3+7", {1, 2, 3}},
        {"+1.2.3", {0, 0, 0}},   {"1.+.3", {1, 0, 0}},      {"99999999999999999999.1", {0, 1, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text), c.triple) << c.text;
    }
    // Compared as text, "0.10.0" would sort below "0.9.9"; as numbers, 10 beats 9.
    EXPECT_GT(parse_version("0.10.0"), parse_version("0.9.9"));
    EXPECT_EQ(parse_version("0.2.44-rc1"), parse_version("0.2.44"));
    EXPECT_EQ(parse_version("1"), parse_version("1.0.0"));
}

TEST(NewerRelease, OnlyTheFirstEntryOfThisPlatformWhenStrictlyNewer) {
    const auto entry = [](std::string id, std::string version) {
        return catalog::ApiFile{
            std::move(id), std::move(version), "q", 1, std::string(64, 'a'), "u"};
    };
    struct Case {
        std::vector<catalog::ApiFile> files;
        std::optional<std::string> offered;
    };
    // The installed version is 0.2.44, so 0.2.9 is older (9 < 44) and 0.2.44+5 is equal. Platform
    // ids match by exact case. In the last case the first linux entry settles the answer, and the
    // later 9 is not looked at. The offer keeps the version as written: "0.3", not "0.3.0".
    const std::vector<Case> cases = {
        {{entry("linux", "0.2.45")}, "0.2.45"},
        {{entry("linux", "0.3")}, "0.3"},
        {{entry("linux", "1.0.0")}, "1.0.0"},
        {{entry("linux", "0.2.44")}, std::nullopt},
        {{entry("linux", "0.2.44+5")}, std::nullopt},
        {{entry("linux", "0.2.9")}, std::nullopt},
        {{entry("linux", "")}, std::nullopt},
        {{entry("Linux", "9")}, std::nullopt},
        {{entry("windows", "9"), entry("linux", "0.2.46")}, "0.2.46"},
        {{entry("linux", "0.2.44"), entry("linux", "9")}, std::nullopt},
    };
    for (const auto& c : cases) {
        catalog::CatalogueApp app;
        app.title = "T";
        app.platforms = c.files;
        auto offer = newer_release(app, "0.2.44");
        EXPECT_EQ(offer ? std::optional(offer->version) : std::nullopt, c.offered);
        if (offer) {
            EXPECT_EQ(offer->title, "T");
        }
    }
}

// A downloaded build, the offer for it, and a list signed with a test key.
class SignedList : public ::testing::Test {
  protected:
    // The size and hash in both the release and the list are taken from the content written to
    // disk, so an unedited fixture passes. A change to the content here needs no other edit.
    void SetUp() override {
        content_ = "the new build";
        hash_ = catalog::sha256_hex(bytes_of(content_));
        path_ = dir_.path() / "q.bin";
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before a check reads them.
        std::ofstream(path_, std::ios::binary) << content_;
        release_.version = "0.2.45";
        release_.file = {"linux", "0.2.45", "q.bin", content_.size(), hash_, "u"};
        list_ =
            nlohmann::json::parse(test::version_list("q.bin", "0.2.45", content_.size(), hash_));
    }

    // Without a signature given, the list is signed with the fixture's key. An empty string is
    // still a given signature and is passed on as it is.
    Result<std::vector<uint8_t>> check(const std::string& list,
                                       std::optional<std::string> sig = {}) {
        const std::string signature = sig ? *sig : test::signature_file(key_, list);
        const auto public_key = copy_public_key(key_);
        return check_signed_list(release_, bytes_of(list), bytes_of(signature), path_, public_key);
    }
    // Signs whatever it is handed, so an error from here comes from the list's content or the
    // file, not from the signature.
    std::string error_of(const nlohmann::json& list) {
        auto result = check(list.dump());
        return result ? "ok" : result.error().full();
    }

    quorvane::test::TempDir dir_;
    DeviceKey key_ = test::make_release_key();
    std::string content_;
    std::string hash_;
    std::filesystem::path path_;
    ReleaseInfo release_;
    nlohmann::json list_;
};

TEST_F(SignedList, AGoodListGivesTheVerifiedBytes) {
    auto content = check(list_.dump());
    ASSERT_TRUE(content) << content.error().full();
    EXPECT_EQ(std::string(content->begin(), content->end()), content_);
}

TEST_F(SignedList, SignatureMustBeOursOverTheExactBytes) {
    const std::string list = list_.dump();
    const std::string refused =
        "Список версий на сервере подписан не ключом Quorvane — такое обновление не ставим";
    const std::string good = test::signature_file(key_, list);
    const std::string of_other_key = test::signature_file(test::make_release_key(), list);
    // Malformed signatures and a well-formed one by another key must give the same message. Four
    // base64 characters carry three bytes, so the "AAAA" prefix turns 64 bytes into 67.
    const std::vector<std::string> bad = {
        of_other_key,
        "AAAA" + good,                            // 67 bytes
        good.substr(0, good.size() - 5) + "=\n",  // 63 bytes
        "not base64!",
        "\xff\xfe",
        "",
    };
    for (const auto& signature : bad) {
        EXPECT_EQ(check(list, signature).error().full(), refused) << signature;
    }
    std::string changed = list;
    // Replaces the closing brace, which also breaks the JSON. The signature message still comes
    // back, so the signature is checked before the list is parsed.
    changed.back() = ' ';
    EXPECT_EQ(check(changed, good).error().full(), refused);
    // Spaces and line breaks around or inside the base64 text do not matter.
    EXPECT_TRUE(check(list, "  " + good.substr(0, 10) + "\r\n" + good.substr(10)));
}

TEST_F(SignedList, ListRulesInTheirOrder) {
    // Edits a copy, so no change carries over into the next expectation.
    const auto with = [&](auto edit) {
        nlohmann::json list = list_;
        edit(list);
        return error_of(list);
    };
    EXPECT_EQ(with([](auto& l) { l.erase("app"); }), "Список версий испорчен: missing field `app`");
    EXPECT_EQ(with([](auto& l) { l["date"] = 5; }),
              "Список версий испорчен: invalid type: integer `5`, expected a string");
    // The nested braces build the object {"x": null}, which does not stop the list from being
    // accepted.
    EXPECT_EQ(with([](auto& l) { l["history"] = {{"x", nullptr}}; }), "ok");
    // A null build counts as absent. That is fine for another platform, but the same value under
    // linux is refused further down.
    EXPECT_EQ(with([](auto& l) { l["windows"] = nullptr; }), "ok");
    EXPECT_EQ(with([](auto& l) { l["app"] = "other"; }), "Список версий не от Quorvane");
    // Every build present is checked, also those of other platforms.
    EXPECT_EQ(
        with([](auto& l) {
            l["windows"] = {
                {"version", "1"}, {"file", "../x"}, {"size", 1}, {"sha256", std::string(64, 'a')}};
        }),
        "Недопустимое имя файла в списке версий: «../x»");
    EXPECT_EQ(with([](auto& l) {
                  l["android"] = {{"version", "1"}, {"file", "a"}, {"size", 1}, {"sha256", "abc"}};
              }),
              "Испорчен хэш в списке версий");
    EXPECT_EQ(
        with([](auto& l) {
            l["android"] = {
                {"version", "1"}, {"file", "a"}, {"size", 0}, {"sha256", std::string(64, 'a')}};
        }),
        "Пустой файл в списке версий");
    EXPECT_EQ(with([](auto& l) { l["linux"] = nullptr; }),
              "в подписанном списке нет сборки для этой системы");
    EXPECT_EQ(with([](auto& l) { l["linux"]["file"] = "other.bin"; }),
              "подписанный список указывает на другой файл");
    EXPECT_EQ(with([](auto& l) { l["linux"]["version"] = "0.2.46"; }),
              "версия в подписанном списке не совпала с каталогом");
    // One byte more than the release states. The file on disk does not fit this size either, yet
    // the catalogue message wins, so the list is compared with the release before the file is.
    EXPECT_EQ(with([&](auto& l) { l["linux"]["size"] = content_.size() + 1; }),
              "каталог и подписанный список разошлись");
    std::string upper = hash_;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(c));
    }
    // Hex digits of the hash match in either case.
    EXPECT_EQ(with([&](auto& l) { l["linux"]["sha256"] = upper; }), "ok");
    EXPECT_EQ(with([](auto& l) { l["linux"]["sha256"] = std::string(64, 'b'); }),
              "каталог и подписанный список разошлись");
    // A top-level array is refused for its length, 5 against 8, and not for being an array.
    EXPECT_EQ(error_of(nlohmann::json::array({"quorvane", "1", "d", "t", "n"})),
              "Список версий испорчен: invalid length 5, expected struct Manifest with 8 elements");
}

TEST_F(SignedList, TheDownloadedFileMustMatch) {
    const std::string mismatch =
        "Скачанный файл не совпал с подписанным списком версий — не ставим. Попробуйте ещё раз";
    // One byte short: 12 instead of 13.
    std::ofstream(path_, std::ios::binary) << content_.substr(1);
    EXPECT_EQ(error_of(list_), mismatch);
    std::string other = content_;
    // The length stays the same here, so only the hash can tell the files apart.
    other[0] = 'T';
    std::ofstream(path_, std::ios::binary) << other;
    EXPECT_EQ(error_of(list_), mismatch);
    std::filesystem::remove(path_);
    EXPECT_EQ(check(list_.dump()).error().message(), "не прочитать " + path_.string());
    // A link in place of the download is not followed.
    std::filesystem::path real = dir_.path() / "real";
    // The target holds the right bytes and would pass if the link were followed. The link can be
    // created only because the download was removed above.
    std::ofstream(real, std::ios::binary) << content_;
    std::filesystem::create_symlink(real, path_);
    EXPECT_EQ(check(list_.dump()).error().message(), "не прочитать " + path_.string());
}

TEST_F(SignedList, FetchedFromTheReleaseHostAtItsOwnAddressOnly) {
    auto ca = test::make_test_ca("Release CA");
    ASSERT_TRUE(ca);
    auto certificate = test::issue_certificate(*ca, test::kTestReleaseName);
    ASSERT_TRUE(certificate);
    const std::string list = list_.dump();
    const std::string signature = test::signature_file(key_, list);
    // The handler runs while the host lives and refers to the list and signature, so both are
    // declared before it. The space after ".sig" ends the path in the request line, so only that
    // exact path gets the signature; other requests get the list.
    test::TestWebServer host(
        [&](const std::string& request, test::WebReply& reply) {
            reply.send(test::http_ok(request.starts_with("GET /releases/quorvane/version.json.sig ")
                                         ? signature
                                         : list));
        },
        *certificate);
    const auto site = test::local_update_site(1, host.port(), ca->pem, copy_public_key(key_));
    // Both addresses are derived from the site, as the check requires them to equal the site's
    // own.
    release_.signed_manifest_url = catalog::signed_manifest_url(site);
    release_.signed_signature_url = catalog::signed_signature_url(site);
    auto content = check_signed_release(site, release_, path_, site.release_public_key);
    ASSERT_TRUE(content) << content.error().full();
    EXPECT_EQ(host.requests().size(), 2u);

    const std::string elsewhere =
        "подписанный список Quorvane лежит на " + release_.signed_manifest_url;
    ReleaseInfo moved = release_;
    // One changed character is enough for a refusal, and the message names the expected address,
    // not the one given.
    moved.signed_manifest_url.back() = 'x';
    EXPECT_EQ(check_signed_release(site, moved, path_, site.release_public_key).error().full(),
              elsewhere);
    moved = release_;
    // A missing signature address is refused with the same text, which names the list's address.
    moved.signed_signature_url.clear();
    EXPECT_EQ(check_signed_release(site, moved, path_, site.release_public_key).error().full(),
              elsewhere);
    // Still the two requests of the good run, one for the list and one for the signature: the
    // wrong addresses were refused before anything was fetched.
    EXPECT_EQ(host.requests().size(), 2u);
}

}  // namespace
}  // namespace quorvane::net::release
