#include "net/release/https_get.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/catalog/http_client.h"
#include "support/net/openssl_tls_front.h"
#include "support/net/release_fixture.h"
#include "support/net/test_ca.h"
#include "support/net/test_web_server.h"

namespace quorvane::net::release {
namespace {

using test::kTestReleaseName;

class ReleaseHost : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ca = test::make_test_ca("Quorvane Test Release CA");
        ASSERT_TRUE(ca) << ca.error().full();
        ca_ = std::move(*ca);
    }

    // A TLS host presenting `certificate`, answering every request with `body`.
    std::unique_ptr<test::TestWebServer> host(std::shared_ptr<const quic::CertifiedKey> certificate,
                                              std::string body = "list") {
        return std::make_unique<test::TestWebServer>(
            [body](const std::string&, test::WebReply& reply) { reply.send(test::http_ok(body)); },
            std::move(certificate));
    }

    catalog::UpdateSite site_for(uint16_t port) const {
        return test::local_update_site(1, port, ca_.pem, {});
    }

    test::TestCa ca_;
};

TEST_F(ReleaseHost, AcceptsTheReleaseNameOrTheAddress) {
    for (const bool by_address : {false, true}) {
        auto certificate = by_address ? test::issue_ip_certificate(ca_, "127.0.0.1")
                                      : test::issue_certificate(ca_, kTestReleaseName);
        ASSERT_TRUE(certificate) << certificate.error().full();
        auto server = host(*certificate);
        auto body = https_get(site_for(server->port()), "releases/quorvane/version.json", 100);
        ASSERT_TRUE(body) << body.error().full();
        EXPECT_EQ(std::string(body->begin(), body->end()), "list");
        EXPECT_EQ(
            server->requests().at(0),
            fmt::format("GET /releases/quorvane/version.json HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                        "Connection: close\r\nAccept-Encoding: identity\r\n"
                        "User-Agent: Quorvane\r\n\r\n",
                        server->port()));
    }
}

TEST_F(ReleaseHost, RefusesCertificatesThatFailAnyCheck) {
    auto stranger = test::make_test_ca("Somebody Else");
    ASSERT_TRUE(stranger);
    struct Case {
        std::string name;
        Result<std::shared_ptr<const quic::CertifiedKey>> certificate;
        std::string error_part;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"unknown authority", test::issue_certificate(*stranger, kTestReleaseName), "не принят"});
    cases.push_back(
        {"another name", test::issue_certificate(ca_, "elsewhere.test"), "выдан не для"});
    cases.push_back(
        {"another address", test::issue_ip_certificate(ca_, "127.0.0.2"), "выдан не для"});
    cases.push_back({"expired", test::issue_expired_certificate(ca_, kTestReleaseName), "срок"});
    cases.push_back({"self-signed", quic::generate_self_signed(kTestReleaseName), "не принят"});
    for (auto& c : cases) {
        ASSERT_TRUE(c.certificate) << c.name;
        auto server = host(*c.certificate);
        auto body = https_get(site_for(server->port()), "releases/quorvane/version.json", 100);
        ASSERT_FALSE(body) << c.name;
        EXPECT_NE(body.error().full().find(c.error_part), std::string::npos)
            << c.name << ": " << body.error().full();
        EXPECT_TRUE(server->requests().empty()) << c.name;
    }
}

TEST_F(ReleaseHost, VerifyChecksTheChainTimeAndNameOnItsOwn) {
    auto certificate = test::issue_certificate(ca_, kTestReleaseName);
    ASSERT_TRUE(certificate);
    auto trust = ReleaseTrust::create(ca_.pem, "127.0.0.1", std::string(kTestReleaseName));
    ASSERT_TRUE(trust) << trust.error().full();
    const std::vector<std::vector<uint8_t>> chain = {(*certificate)->der()};
    const std::time_t now = std::time(nullptr);
    EXPECT_TRUE((*trust)->verify(chain, now));
    EXPECT_FALSE((*trust)->verify(chain, now + 10 * 24 * 3600));
    EXPECT_FALSE((*trust)->verify(chain, now - 10 * 24 * 3600));
    EXPECT_FALSE((*trust)->verify({}, now));
    auto other_name = ReleaseTrust::create(ca_.pem, "127.0.0.1", "other.test");
    ASSERT_TRUE(other_name);
    EXPECT_FALSE((*other_name)->verify(chain, now));

    EXPECT_EQ(ReleaseTrust::create("", "127.0.0.1", "x").error().message(),
              "не собрать проверку сертификата: нет доверенных сертификатов");
}

TEST_F(ReleaseHost, PathsOutsideReleasesAreRefusedBeforeConnecting) {
    EXPECT_TRUE(is_release_path("releases/quorvane/version.json"));
    for (const char* path : {"release/x", "releases/../x", "releases/version..json",
                             "releases/a\\b", "/releases/x", ""}) {
        // Port 1 has no listener: a connect would fail with another message.
        EXPECT_EQ(https_get(site_for(1), path, 100).error().full(), "чужой путь на сервере релизов")
            << path;
    }
}

// The release host is an address: a name is refused before any lookup, which would wait on
// the system's resolver with no limit of ours, outside the exchange's deadline.
TEST_F(ReleaseHost, ANamedHostIsRefusedWithoutALookup) {
    auto site = site_for(1);
    site.release_host = "release.invalid";
    EXPECT_EQ(https_get(site, "releases/quorvane/version.json", 100).error().full(),
              "адрес каталога");
}

TEST_F(ReleaseHost, MissingListAndOversizedBody) {
    auto certificate = test::issue_certificate(ca_, kTestReleaseName);
    ASSERT_TRUE(certificate);
    test::TestWebServer missing(
        [](const std::string&, test::WebReply& reply) {
            reply.send("HTTP/1.1 404 Not Found\r\n\r\n");
        },
        *certificate);
    EXPECT_EQ(https_get(site_for(missing.port()), "releases/x", 100).error().full(),
              "подписанного списка на сервере нет");
    auto big = host(*certificate, std::string(101, 'x'));
    EXPECT_EQ(https_get(site_for(big->port()), "releases/x", 100).error().full(),
              "ответ каталога слишком большой");
    auto exact = host(*certificate, std::string(100, 'x'));
    EXPECT_TRUE(https_get(site_for(exact->port()), "releases/x", 100));
}

TEST_F(ReleaseHost, BodiesSpanningManyRecordsArriveWholeAndACutIsReported) {
    auto certificate = test::issue_certificate(ca_, kTestReleaseName);
    ASSERT_TRUE(certificate);
    // More than the transport reads ahead at once, in pieces that end inside
    // records, so records and reads never line up.
    std::string body(700000, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 131 + i / 977);
    }
    std::atomic<size_t> cut_at = body.size();
    test::TestWebServer server(
        [&](const std::string&, test::WebReply& reply) {
            reply.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()));
            const size_t end = cut_at;
            for (size_t at = 0; at < end; at += 40009) {
                reply.send(std::string_view(body).substr(at, std::min<size_t>(40009, end - at)));
            }
        },
        *certificate);
    auto whole = https_get(site_for(server.port()), "releases/big", body.size());
    ASSERT_TRUE(whole) << whole.error().full();
    EXPECT_TRUE(std::string(whole->begin(), whole->end()) == body);

    cut_at = body.size() / 2;
    EXPECT_EQ(https_get(site_for(server.port()), "releases/big", body.size()).error().full(),
              "каталог оборвал файл");
}

// OpenSSL as web servers run it: TLS 1.3 sends session tickets after the handshake, which
// GnuTLS answers with "try again" and no data; TLS 1.2 sends none. A host that then says
// nothing is still a time-out.
TEST_F(ReleaseHost, OpenSslHostsWithTheirDefaultsServeTheListAndSilenceTimesOut) {
    auto certificate = test::issue_certificate(ca_, kTestReleaseName);
    ASSERT_TRUE(certificate);
    const std::string body(70000, 'l');
    std::atomic<bool> silent = false;
    test::TestWebServer backend([&](const std::string&, test::WebReply& reply) {
        if (silent) {
            reply.hold_silent();
            return;
        }
        reply.send(test::http_ok(body));
    });
    for (const auto versions :
         {test::OpenSslVersions::kDefault, test::OpenSslVersions::kUpToTls12}) {
        test::OpenSslTlsFront front(backend.port(), **certificate, versions);
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto list =
                https_get(site_for(front.port()), "releases/quorvane/version.json", body.size());
            ASSERT_TRUE(list) << list.error().full();
            EXPECT_TRUE(std::string(list->begin(), list->end()) == body);
        }
    }
    silent = true;
    test::OpenSslTlsFront front(backend.port(), **certificate);
    const auto started = std::chrono::steady_clock::now();
    auto quiet = https_get(site_for(front.port()), "releases/quorvane/version.json", 100);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().full(),
              "Сервер релизов не отдал подписанный список версий за 20 с — не ставим. Попробуйте "
              "ещё раз");
    EXPECT_TRUE(quiet.error().is(ErrorKind::Timeout));
    EXPECT_GE(std::chrono::steady_clock::now() - started, catalog::kReceiveTimeout);
}

// A host that answers a byte at a time never trips the limit of one read: the exchange's own
// limit ends it, with the words the update box shows, and a caller that stops waiting ends it
// at once. At this pace the answer would take minutes.
TEST_F(ReleaseHost, AHostThatTricklesIsCutOffByTheExchangeLimitOrByItsCaller) {
    auto certificate = test::issue_certificate(ca_, kTestReleaseName);
    ASSERT_TRUE(certificate);
    test::TestWebServer server(
        [](const std::string&, test::WebReply& reply) {
            const std::string raw = test::http_ok(std::string(1000, 'l'));
            for (const char byte : raw) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (!reply.send(std::string_view(&byte, 1))) {
                    return;
                }
            }
        },
        *certificate);
    auto site = site_for(server.port());
    site.release_exchange_limit = std::chrono::seconds(2);
    auto slow = https_get(site, "releases/quorvane/version.json", 1000);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().full(),
              "Сервер релизов не отдал подписанный список версий за 2 с — не ставим. Попробуйте "
              "ещё раз");
    EXPECT_TRUE(slow.error().is(ErrorKind::Timeout));

    // Both files of a check share one limit: once it has passed, the next asks nothing.
    const auto spent = ExchangeDeadline::after(std::chrono::seconds(0));
    const size_t asked = server.requests().size();
    EXPECT_TRUE(https_get(site, "releases/quorvane/version.json.sig", 100, nullptr, spent)
                    .error()
                    .is(ErrorKind::Timeout));
    EXPECT_EQ(server.requests().size(), asked);

    site.release_exchange_limit = std::chrono::seconds(120);
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::thread caller_leaves([abandoned] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        *abandoned = true;
    });
    auto left = https_get(site, "releases/quorvane/version.json", 1000, nullptr,
                          ExchangeDeadline::after(site.release_exchange_limit, abandoned));
    caller_leaves.join();
    ASSERT_FALSE(left);
    EXPECT_TRUE(left.error().is(ErrorKind::Cancelled)) << left.error().full();
}

// A host that takes the TCP connection, reads what the client sends (its TLS hello), and
// then resets it, closes it, or says nothing, as a broken or overloaded release host or a
// middlebox in front of it does.
class RawTcpHost {
  public:
    enum class Then { kReset, kClose, kSilence };

    explicit RawTcpHost(Then then) : then_(then) {
        if (::pipe(stop_) != 0) {
            throw std::runtime_error("pipe");
        }
        listener_ = test::listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawTcpHost() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    uint16_t port() const { return port_; }

  private:
    // Waits for `fd` to be readable for up to `ms`, or for the host to stop.
    bool readable(int fd, int ms) const {
        pollfd waits[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(waits, 2, ms) > 0 && waits[1].revents == 0 && waits[0].revents != 0;
    }

    void serve() {
        if (!readable(listener_, -1)) {
            return;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Everything the client sent is read first: unread bytes would turn a close into a
        // reset.
        char buffer[4096];
        while (readable(fd, 200) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        if (then_ == Then::kReset) {
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else if (then_ == Then::kSilence) {
            readable(stop_[0], -1);
        }
        ::close(fd);
    }

    Then then_;
    int stop_[2] = {-1, -1};
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// What the update box shows when the release host breaks the exchange: the system's or the TLS
// library's error in our words with its code, and for a host that stays silent the check's own
// sentence, however far the exchange had come.
TEST_F(ReleaseHost, AHostThatResetsClosesOrStaysSilentIsToldInOurWords) {
    const std::string silent =
        "Сервер релизов не отдал подписанный список версий за 20 с — не ставим. Попробуйте ещё "
        "раз";
    struct Case {
        RawTcpHost::Then then;
        std::string error;
    };
    const Case before_tls[] = {
        {RawTcpHost::Then::kReset, "соединение сброшено другой стороной (код 104)"},
        {RawTcpHost::Then::kClose, "другая сторона закрыла соединение, не завершив TLS (код -110)"},
        {RawTcpHost::Then::kSilence, silent},
    };
    for (const Case& c : before_tls) {
        RawTcpHost raw(c.then);
        const auto started = std::chrono::steady_clock::now();
        auto got = https_get(site_for(raw.port()), "releases/quorvane/version.json", 100);
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().full(), c.error);
        if (c.then == RawTcpHost::Then::kSilence) {
            EXPECT_TRUE(got.error().is(ErrorKind::Timeout));
            EXPECT_GE(std::chrono::steady_clock::now() - started, catalog::kReceiveTimeout);
        }
    }

    // After the handshake and the request: a reset, a close without a word.
    auto certificate = test::issue_certificate(ca_, kTestReleaseName);
    ASSERT_TRUE(certificate);
    const Case after_request[] = {
        {RawTcpHost::Then::kReset,
         "каталог не ответил: соединение сброшено другой стороной (код 104)"},
        {RawTcpHost::Then::kClose, "каталог закрыл соединение"},
    };
    for (const Case& c : after_request) {
        test::TestWebServer server(
            [&c](const std::string&, test::WebReply& reply) {
                if (c.then == RawTcpHost::Then::kReset) {
                    reply.reset();
                }
            },
            *certificate);
        auto got = https_get(site_for(server.port()), "releases/quorvane/version.json", 100);
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().full(), c.error);
    }
}

}  // namespace
}  // namespace quorvane::net::release
