/*
 * Checks the catalogue's HTTP client from the address text to the bytes on the wire. Most response
 * tests feed read_http_response from a ScriptedStream, which lets a test choose where the reads
 * split and how the stream ends; the long body and the connection tests go through a real socket
 * to a local server. Without a sink the body comes back inside the response. With a BodySink it
 * goes to the write function piece by piece, while the hasher, the byte count and the progress
 * callback follow along, and the response's own body stays empty.
 */
#include "net/catalog/http_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <deque>
#include <string>
#include <vector>

#include "common/hex.h"
#include "support/net/release_fixture.h"
#include "support/net/test_web_server.h"

namespace quorvane::net::catalog {
namespace {

// A stream that hands out the given pieces one read at a time (cut to the
// reader's buffer), then reports the peer closed, or `final_error`.
struct ScriptedStream {
    // An empty piece would be returned as a read of 0 bytes, which is the sign for a closed peer,
    // so scripts should not contain one in the middle.
    std::deque<std::string> pieces;
    std::optional<std::string> final_error;
    // Counts calls of the reader, including those that report the end or the error, so a test can
    // prove that no further read was made.
    size_t reads = 0;

    // The returned function holds a pointer to this stream, so the stream must stay in place for
    // as long as the reader is used.
    StreamRead reader() {
        return [this](std::span<uint8_t> buffer) -> Result<size_t> {
            ++reads;
            if (pieces.empty()) {
                if (final_error) {
                    return fail(*final_error);
                }
                return size_t{0};
            }
            std::string& front = pieces.front();
            // A piece longer than the buffer is spread over several reads. With a buffer of 4
            // bytes, "cdeXYZ" comes out as "cdeX" and then "YZ". Two pieces are never joined in
            // one read, so the splits of the script are kept.
            const size_t n = std::min(buffer.size(), front.size());
            std::copy_n(front.begin(), n, buffer.begin());
            front.erase(0, n);
            if (front.empty()) {
                pieces.pop_front();
            }
            return n;
        };
    }
};

std::string text_of(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(CatalogueUrl, AcceptsOnlyTheBuiltInCatalogue) {
    struct Case {
        std::string url;
        std::string outcome;  // the path, or the error's full text
    };
    // The path comes back without its leading slash, and a query or fragment stays part of it. The
    // port follows number parsing rules: "+8080" is 8080, a lone "+" counts as empty, "-1" fails
    // on the sign, and 99999 does not fit into 16 bits. "http:/" lacks the second slash and is
    // therefore refused as a wrong scheme.
    const std::vector<Case> cases = {
        {"http://192.0.2.21:8080/api/apps/quorvane", "api/apps/quorvane"},
        {"http://192.0.2.21:8080/", ""},
        {"http://192.0.2.21:+8080/x?y#z", "x?y#z"},
        {"http://192.0.2.21:8080", "в адресе каталога нет пути"},
        {"http://192.0.2.21/x", "в адресе каталога нет порта"},
        {"https://192.0.2.21:8080/x", "каталог открывается по http"},
        {"http:/", "каталог открывается по http"},
        {"http://192.0.2.21:8081/x", "адрес каталога другой"},
        {"http://192.0.2.22:8080/x", "адрес каталога другой"},
        {"http://192.0.2.21:99999/x", "порт каталога: number too large to fit in target type"},
        {"http://192.0.2.21:/x", "порт каталога: cannot parse integer from empty string"},
        {"http://192.0.2.21:+/x", "порт каталога: cannot parse integer from empty string"},
        {"http://192.0.2.21:-1/x", "порт каталога: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_catalogue_url(c.url, "192.0.2.21", 8080);
        // Success and failure are folded into one string, so a case that should fail but parses
        // shows its path in the mismatch.
        const std::string got = parsed ? parsed->path : parsed.error().full();
        EXPECT_EQ(got, c.outcome) << c.url;
        if (parsed) {
            EXPECT_EQ(parsed->host, "192.0.2.21");
            EXPECT_EQ(parsed->port, 8080);
        }
    }
}

TEST(CatalogueRequest, HasExactlyTheFixedLines) {
    EXPECT_EQ(host_value("h", 8080), "h:8080");
    // The port is left out for 80 and for 443 alike; other ports such as 8080 are written.
    EXPECT_EQ(host_value("h", 80), "h");
    EXPECT_EQ(host_value("h", 443), "h");
    // An empty path still asks for "/": the request adds the slash that the address parser took
    // off. "identity" asks for an unencoded body, so that length and hash refer to the file's own
    // bytes, and "close" means one request per connection.
    EXPECT_EQ(http_get_request("h:8080", ""),
              "GET / HTTP/1.1\r\nHost: h:8080\r\nConnection: close\r\nAccept-Encoding: "
              "identity\r\nUser-Agent: Quorvane\r\n\r\n");
}

TEST(CatalogueResponse, StatusAndLengthRules) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        // The largest body length accepted, inclusive.
        uint64_t limit;
        // The size known beforehand. When empty, the announced length is checked against the limit
        // alone.
        std::optional<uint64_t> expected;
        std::string outcome;  // "found:<body>", "not found" or the error
    };
    // Has no blank line, so the reader can stop only by its own bound on the header's size.
    const std::string big_header = "HTTP/1.1 200 OK\r\n" + std::string(70000, 'x');
    // The status is judged first: a 404 is "not found" even with an unreadable length. Header
    // names match in either case and values are trimmed, but a blank before the colon makes it
    // another name. 18446744073709551616 is 2^64, one more than 64 bits hold. With length 4, limit
    // 3 and expected size 5 the mismatch is reported, so that check precedes the limit. "body in
    // pieces" splits the blank line itself between two reads. In the last case the bad byte has
    // index 20: 17 bytes of status line with its line end, then "X: ".
    const std::vector<Case> cases = {
        {"404 wins over anything",
         {"HTTP/1.1 404 Not Found\r\nContent-Length: zz\r\n\r\n"},
         10,
         {},
         "not found"},
        {"404 of 1.0", {"HTTP/1.0 404\r\n\r\n"}, 10, {}, "not found"},
        {"1.0 accepted", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab"}, 10, {}, "found:ab"},
        {"2 refused", {"HTTP/2 200\r\n\r\n"}, 10, {}, "каталог ответил: HTTP/2 200"},
        {"short status", {"HTTP/1.1\r\n\r\n"}, 10, {}, "каталог ответил: HTTP/1.1"},
        {"500", {"HTTP/1.1 500 Oops\r\n\r\n"}, 10, {}, "каталог ответил: HTTP/1.1 500 Oops"},
        {"upper case name, plus sign",
         {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: +3\r\n\r\nabc"},
         10,
         {},
         "found:abc"},
        {"value trimmed",
         {"HTTP/1.1 200 OK\r\ncontent-length: \t 3 \r\n\r\nabc"},
         10,
         {},
         "found:abc"},
        {"blank before colon",
         {"HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabc"},
         10,
         {},
         "в ответе нет размера"},
        {"two lengths, last counts",
         {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nabc"},
         10,
         {},
         "found:ab"},
        {"bad length",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"},
         10,
         {},
         "битый размер ответа: invalid digit found in string"},
        {"length past 64 bits",
         {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n"},
         10,
         {},
         "битый размер ответа: number too large to fit in target type"},
        {"no length", {"HTTP/1.1 200 OK\r\n\r\nabc"}, 10, {}, "в ответе нет размера"},
        {"length at the limit",
         {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
         3,
         {},
         "found:abc"},
        {"one over the limit",
         {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd"},
         3,
         {},
         "ответ каталога слишком большой"},
        {"expected size before the limit",
         {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd"},
         3,
         5,
         "размер на каталоге 4 байт, в списке 5"},
        {"excess dropped",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef"},
         10,
         {},
         "found:ab"},
        {"body in pieces",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r", "\nab", "c", "de"},
         10,
         {},
         "found:abcde"},
        {"cut body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"},
         10,
         {},
         "каталог оборвал файл"},
        {"closed before header", {"HTTP/1.1 200 OK\r\n"}, 10, {}, "каталог закрыл соединение"},
        {"header too big", {big_header}, 10, {}, "слишком большой заголовок ответа"},
        {"header not text",
         {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n"},
         10,
         {},
         "заголовок ответа не текст: invalid utf-8 sequence of 1 bytes from index 20"},
    };
    for (const auto& c : cases) {
        ScriptedStream stream{{c.pieces.begin(), c.pieces.end()}, {}, 0};
        auto response = read_http_response(stream.reader(), c.limit, c.expected);
        std::string got;
        if (!response) {
            got = response.error().full();
        } else {
            // The prefix keeps a found but empty body apart from a missing file.
            got = response->found ? "found:" + text_of(response->body) : "not found";
        }
        EXPECT_EQ(got, c.outcome) << c.name;
    }
}

// A hostile status line reaches the error only as a peer text: no ESC, BEL, C1 control or
// DEL, nothing that is not UTF-8, at most 200 characters of it.
TEST(CatalogueResponse, AHostileStatusLineIsAPeerText) {
    for (const auto& answer : test::hostile_status_answers()) {
        ScriptedStream stream{{answer.raw}, {}, 0};
        auto response = read_http_response(stream.reader(), 10, std::nullopt);
        // Stops here if the answer was accepted, since the next line needs an error to read.
        ASSERT_FALSE(response) << answer.name;
        EXPECT_EQ(response.error().full(), answer.error) << answer.name;
    }
}

TEST(CatalogueResponse, ReadFailuresNameTheirPhase) {
    // Nothing has arrived yet, so the failure counts as no answer.
    ScriptedStream before{{}, "timed out", 0};
    EXPECT_EQ(read_http_response(before.reader(), 10, {}).error().full(),
              "каталог не ответил: timed out");
    // The header is complete and one of five body bytes is in, so the same failure now counts as a
    // cut file. The cause is appended to the message, whereas a plain close gives the message
    // alone.
    ScriptedStream during{{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\na"}, "timed out", 0};
    EXPECT_EQ(read_http_response(during.reader(), 10, {}).error().full(),
              "каталог оборвал файл: timed out");
}

TEST(CatalogueResponse, NeverReadsPastTheBody) {
    // The 404 ends the read at once, and so does a complete body.
    ScriptedStream not_found{{"HTTP/1.1 404 x\r\n\r\n", "more"}, {}, 0};
    ASSERT_TRUE(read_http_response(not_found.reader(), 10, {}));
    // The second piece is still in the script. A read too many would matter on a live connection,
    // where it could wait for bytes that do not come.
    EXPECT_EQ(not_found.reads, 1u);
    ScriptedStream complete{
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na", "bc", "trailing"}, {}, 0};
    ASSERT_TRUE(read_http_response(complete.reader(), 10, {}));
    // "a" arrives with the header and "bc" completes the three bytes, so the second read is the
    // last and "trailing" is not fetched.
    EXPECT_EQ(complete.reads, 2u);
}

TEST(CatalogueResponse, SinkGetsEveryPieceInOrderAndNothingBeyond) {
    std::string written;
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    Sha256 hasher;
    // The reader updates this variable and the hasher in place; both are inspected after the call.
    uint64_t received = 0;
    const ProgressCallback progress = [&](uint64_t done, uint64_t total) {
        reports.emplace_back(done, total);
    };
    // The total of 99 differs from the real length of 5 on purpose: it is handed to the progress
    // callback as given, not taken from the answer.
    const BodySink sink{[&](std::span<const uint8_t> piece) -> Status {
                            written.append(piece.begin(), piece.end());
                            return {};
                        },
                        hasher, received, progress, 99};
    // The body's five bytes are "ab" from the first read and "cde" from the second. "XYZ" lies
    // beyond the length and must reach neither the sink, the hash nor the count.
    ScriptedStream stream{{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", "cdeXYZ"}, {}, 0};
    auto response = read_http_response(stream.reader(), 10, 5, &sink);
    ASSERT_TRUE(response) << response.error().full();
    EXPECT_TRUE(response->found);
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(written, "abcde");
    EXPECT_EQ(received, 5u);
    EXPECT_EQ(hex_string(hasher.finish()),
              sha256_hex(std::span(reinterpret_cast<const uint8_t*>("abcde"), 5)));
    // One report per piece, made with the running sum: 2, then 2 + 3 = 5.
    EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{2, 99}, {5, 99}}));
}

TEST(CatalogueResponse, EmptyBodyReportsOnceAndWriteFailureEndsTheRead) {
    Sha256 hasher;
    uint64_t received = 0;
    int calls = 0;
    const ProgressCallback progress = [&](uint64_t done, uint64_t) {
        ++calls;
        // Holds for the failing sink below as well: a piece that could not be written must not be
        // reported as received.
        EXPECT_EQ(done, 0u);
    };
    const BodySink empty_sink{[](std::span<const uint8_t>) -> Status { return {}; }, hasher,
                              received, progress, 7};
    ScriptedStream empty{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, {}, 0};
    ASSERT_TRUE(read_http_response(empty.reader(), 10, {}, &empty_sink));
    // With no body bytes there is still one report, of 0, so a listener hears of an empty file
    // too.
    EXPECT_EQ(calls, 1);

    const BodySink failing{[](std::span<const uint8_t>) -> Status { return fail("disk full"); },
                           hasher, received, progress, 7};
    ScriptedStream stream{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab"}, {}, 0};
    // The write error comes through as it is, without the words for a cut file that a failed read
    // gets.
    EXPECT_EQ(read_http_response(stream.reader(), 10, {}, &failing).error().full(), "disk full");
}

// A body larger than the ring it passes through, in reads that never line up with it: every
// byte reaches the sink once and in order, and the hash (made beside the reads) is the body's.
TEST(CatalogueResponse, ALongBodyPassesTheRingWholeAndHashed) {
    // More than two rings long and not a multiple of the ring's size, so the ring has to be reused
    // and ends partly filled.
    std::string body(2 * kBodyRingSize + 12345, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        // The first term alone would repeat after 256 bytes; the second shifts the pattern every
        // 977. Bytes 0 and 256 are both 0, but byte 1024 is 1, so a block that is lost, doubled or
        // out of place shows up in the comparison.
        body[i] = static_cast<char>(i * 131 + i / 977);
    }
    // The handler refers to body without copying it, which works because body is declared first
    // and outlives the server.
    test::TestWebServer server([&](const std::string&, test::WebReply& reply) {
        reply.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()));
        for (size_t at = 0; at < body.size(); at += 40009) {
            // substr shortens the last piece to what is left, so the loop needs no case for the
            // remainder.
            reply.send(std::string_view(body).substr(at, 40009));
        }
    });
    auto socket = connect_catalogue("127.0.0.1", server.port());
    ASSERT_TRUE(socket) << socket.error().full();
    ASSERT_TRUE(send_http_get(socket->get(), "127.0.0.1", server.port(), "big"));
    std::string written;
    Sha256 hasher;
    uint64_t received = 0;
    // Left empty on purpose: a sink without a listener must work too.
    const ProgressCallback progress;
    const BodySink sink{[&](std::span<const uint8_t> piece) -> Status {
                            written.append(reinterpret_cast<const char*>(piece.data()),
                                           piece.size());
                            return {};
                        },
                        hasher, received, progress, body.size()};
    // Limit and expected size both equal the body's length, the largest value that still passes.
    ASSERT_TRUE(read_http_response(socket_reader(socket->get()), body.size(), body.size(), &sink));
    // A plain comparison instead of EXPECT_EQ, so that a failure does not print both long strings.
    EXPECT_TRUE(written == body);
    EXPECT_EQ(received, body.size());
    EXPECT_EQ(hex_string(hasher.finish()),
              sha256_hex(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size())));
}

TEST(CatalogueConnection, SendsTheRequestOnTheWire) {
    test::TestWebServer server(
        [](const std::string&, test::WebReply& reply) { reply.send(test::http_ok("hello")); });
    auto socket = connect_catalogue("127.0.0.1", server.port());
    ASSERT_TRUE(socket) << socket.error().full();
    ASSERT_TRUE(send_http_get(socket->get(), "127.0.0.1", server.port(), "api/x"));
    auto response = read_http_response(socket_reader(socket->get()), 100, {});
    ASSERT_TRUE(response) << response.error().full();
    EXPECT_EQ(text_of(response->body), "hello");
    // Compares the whole request as received, so an extra or missing header line fails the test.
    // The port is not 80 or 443 here, hence it appears in the Host value.
    EXPECT_EQ(server.requests().at(0),
              http_get_request(fmt::format("127.0.0.1:{}", server.port()), "api/x"));
}

TEST(CatalogueConnection, RefusedConnectNamesTheAddress) {
    uint16_t port = 0;
    {
        // Lives just long enough to learn a port number. After the block the server is gone, and
        // the connect below should find nobody listening there.
        test::TestWebServer closed([](const std::string&, test::WebReply&) {});
        port = closed.port();
    }
    auto socket = connect_catalogue("127.0.0.1", port);
    ASSERT_FALSE(socket);
    // message() is the outermost text alone. The cause beneath it depends on the system, so the
    // test asks just that one exists, by a depth above 1.
    EXPECT_EQ(socket.error().message(), fmt::format("нет связи с 127.0.0.1:{}", port));
    EXPECT_GT(socket.error().depth(), 1u);
}

}  // namespace
}  // namespace quorvane::net::catalog
