/*
 * Runs download_build against a local web server. The fixture prepares an offer whose size, hash
 * and address agree with what the server sends, so a test changes just the part it is about: the
 * offer, or the raw answer through serve(). It then calls download() and judges the result by the
 * returned status, the target file, the part file beside it and the requests the server recorded.
 * Error texts are compared in full, which tells one refusal from another.
 */
#include "net/catalog/download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/catalog/sha256.h"
#include "support/net/release_fixture.h"
#include "support/net/test_web_server.h"
#include "support/temp_dir.h"

namespace quorvane::net::catalog {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A catalogue serving one build, and an update folder to download it into.
class BuildDownload : public ::testing::Test {
  protected:
    // The offer is filled in the constructor's body because its address needs the port, which is
    // known once server_ is running.
    BuildDownload()
        // Answers are swapped through the server, which hands each connection its own copy:
        // a connection of an earlier download may still be sending.
        : server_([this](const std::string&, test::WebReply& reply) {
              reply.send(test::http_ok(content_));
          }) {
        site_ = test::local_update_site(server_.port(), 1, "", {});
        // Size and hash are computed from content_, so an untouched offer passes the checks. A
        // test that alters content_ later would have to renew both.
        offer_ = ApiFile{"linux",
                         "0.2.45",
                         "q.bin",
                         content_.size(),
                         sha256_hex(std::span(reinterpret_cast<const uint8_t*>(content_.data()),
                                              content_.size())),
                         download_prefix(site_) + "0.2.45/q.bin"};
        target_ = dir_.path() / "update" / "q.bin";
    }

    // The handler keeps its own copy of raw, so the caller's string may go away while a connection
    // is still being answered.
    void serve(std::string raw) {
        server_.set_handler([raw](const std::string&, test::WebReply& reply) { reply.send(raw); });
    }
    Status download() {
        return download_build(site_, offer_, target_, [this](uint64_t done, uint64_t total) {
            reports_.emplace_back(done, total);
        });
    }
    bool part_left() const { return std::filesystem::exists(part_file_path(target_, "q.bin")); }

    // 40003 bytes in total. Declared before server_, so it is built first and destroyed last: the
    // handler reads it through this.
    std::string content_ = std::string(40000, 'b') + "end";
    test::TestWebServer server_;
    quorvane::test::TempDir dir_;
    UpdateSite site_;
    ApiFile offer_;
    std::filesystem::path target_;
    std::vector<std::pair<uint64_t, uint64_t>> reports_;
};

TEST_F(BuildDownload, ReplacesTheTargetWithTheAnnouncedBytes) {
    std::filesystem::create_directories(target_.parent_path());
    // The temporary stream closes at the end of the statement, so the old text is on disk before
    // the download starts.
    std::ofstream(target_) << "old";
    ASSERT_TRUE(download());
    EXPECT_EQ(read_file(target_), content_);
    EXPECT_FALSE(part_left());
    ASSERT_FALSE(reports_.empty());
    // The last report has to reach the total, here (40003, 40003). How many reports come before it
    // is left open.
    EXPECT_EQ(reports_.back(),
              std::make_pair(uint64_t{content_.size()}, uint64_t{content_.size()}));
    EXPECT_TRUE(server_.requests().at(0).starts_with("GET /dl/quorvane/0.2.45/q.bin HTTP/1.1\r\n"));
}

TEST_F(BuildDownload, UpperCaseHashInTheOfferMatches) {
    for (char& c : offer_.sha256) {
        // Digits stay as they are and a-f become A-F, so the text differs while the digest it
        // spells is the same.
        c = static_cast<char>(std::toupper(c));
    }
    EXPECT_TRUE(download());
}

TEST_F(BuildDownload, RefusedOffersTouchNothing) {
    struct Case {
        std::string url;
        uint64_t size;
        std::string error;
    };
    const std::string prefix = download_prefix(site_);
    // Size 3 is plausible, so in the first three cases the address alone is at fault. In the last
    // two the address is right and the size is 0 or one above the limit.
    const std::vector<Case> cases = {
        {"http://127.0.0.2:1/dl/quorvane/0.2.45/q.bin", 3,
         "адрес файла обновления не из каталога Quorvane"},
        {prefix + "0.2.45/x/q.bin", 3, "адрес файла обновления не из каталога Quorvane"},
        {prefix + "0.2.45/other.bin", 3, "адрес файла обновления не из каталога Quorvane"},
        {prefix + "0.2.45/q.bin", 0, "в каталоге неправдоподобный размер файла"},
        {prefix + "0.2.45/q.bin", kBuildSizeLimit + 1, "в каталоге неправдоподобный размер файла"},
    };
    for (const auto& c : cases) {
        offer_.url = c.url;
        offer_.size = c.size;
        EXPECT_EQ(download().error().full(), c.error) << c.url;
        // The check of the folder below is made for address refusals; a size refusal promises
        // nothing about the folder here.
        if (c.size != 3) {
            continue;
        }
        // A foreign address is refused before even the folder is made.
        EXPECT_FALSE(std::filesystem::exists(target_.parent_path())) << c.url;
    }
    EXPECT_FALSE(part_left());
    // The refusals come from the offer alone, before a request is sent.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BuildDownload, TheSizeLimitItselfIsAllowed) {
    // The limit is inclusive: this size goes through while one byte more is refused in the test
    // above. The 404 shows that the request went out, without having to serve a body that large.
    offer_.size = kBuildSizeLimit;
    serve("HTTP/1.1 404 Not Found\r\n\r\n");
    EXPECT_EQ(download().error().full(), "файла сборки на каталоге нет");
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(BuildDownload, BadAnswersLeaveNoPartFileAndTheOldTarget) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    const size_t size = content_.size();
    std::string other = content_;
    // Same length, one byte changed: the size checks pass and the hash is what catches it.
    other[5] = 'x';
    struct Case {
        std::string raw;
        std::string error;
    };
    // Answers that fail at successive stages. A length of 40004 against an offer of 40003 is
    // refused by size; 20001 bytes sent out of 40003 count as cut. With two lengths, 5 and then
    // 40003, the last one counts, so that answer gets as far as the hash. The 70000 bytes of the
    // last case contain no blank line, so the header never ends.
    const std::vector<Case> cases = {
        {"HTTP/1.1 404 Not Found\r\n\r\n", "файла сборки на каталоге нет"},
        {head + std::to_string(size + 1) + "\r\n\r\n" + content_ + "x",
         fmt::format("размер на каталоге {} байт, в списке {}", size + 1, size)},
        {head + std::to_string(size) + "\r\n\r\n" + content_.substr(0, size / 2),
         "каталог оборвал файл"},
        {head + std::to_string(size) + "\r\n\r\n" + other,
         "Скачанный файл не совпал с подписанным списком версий — не ставим. Попробуйте ещё раз"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: " + std::to_string(size) +
             "\r\n\r\n" + other,
         "Скачанный файл не совпал с подписанным списком версий — не ставим. Попробуйте ещё раз"},
        {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'h'), "слишком большой заголовок ответа"},
    };
    std::filesystem::create_directories(target_.parent_path());
    for (const auto& c : cases) {
        // Written anew in each round, so that a case cannot pass or fail on what the previous one
        // left.
        std::ofstream(target_) << "old";
        // A part file of an earlier attempt goes too.
        std::ofstream(part_file_path(target_, "q.bin")) << "stale";
        serve(c.raw);
        EXPECT_EQ(download().error().full(), c.error);
        EXPECT_FALSE(part_left()) << c.error;
        EXPECT_EQ(read_file(target_), "old") << c.error;
    }
}

TEST_F(BuildDownload, SilentCatalogueAfterTheHeaderIsACutFile) {
    server_.set_handler([this](const std::string&, test::WebReply& reply) {
        // Promises 40003 bytes and delivers two.
        reply.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\nab", content_.size()));
        // The server closes at once; the reader sees the end of the stream.
    });
    EXPECT_EQ(download().error().full(), "каталог оборвал файл");
    EXPECT_FALSE(part_left());
    // After the cut the same offer and target are used again: a failed attempt must not stand in
    // the way of the next.
    server_.set_handler(
        [this](const std::string&, test::WebReply& reply) { reply.send(test::http_ok(content_)); });
    EXPECT_TRUE(download());
}

}  // namespace
}  // namespace quorvane::net::catalog
