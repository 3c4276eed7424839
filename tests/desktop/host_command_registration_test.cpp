// `quorvane host` against fake ID servers, as a user runs it: it shows the ID it is issued,
// keeps the registration, registers again after the server restarts, and notices a server
// that has lost it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/runtime/runtime.h"
#include "common/unique_fd.h"
#include "support/desktop/run_binary.h"
#include "support/net/fake_id_server.h"
#include "support/net/test_ca.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::net::test::FakeIdServer;
using quorvane::net::test::FakeIdServerOptions;
namespace fs = std::filesystem;

// Long enough for a loaded machine; every wait ends as soon as its event comes.
constexpr auto kPatience = 120s;

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class HostCommandRegistration : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ca = quorvane::net::test::make_test_ca("Quorvane test ID servers");
        ASSERT_TRUE(ca);
        ca_ = std::move(*ca);
        std::ofstream(anchors_file()) << ca_.pem;
    }
    std::unique_ptr<FakeIdServer> start_server(FakeIdServerOptions options = {}) {
        auto server = FakeIdServer::start(runtime_.executor(), ca_, options);
        EXPECT_TRUE(server) << server.error().full();
        return server ? std::move(*server) : nullptr;
    }
    fs::path anchors_file() const { return home_.path() / "id-servers.pem"; }
    fs::path settings_file() const {
        return home_.path() / "config" / "quorvane" / "quorvane.conf";
    }
    std::map<std::string, std::string> environment() const {
        return {
            {"HOME", (home_.path() / "home").string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"XDG_STATE_HOME", (home_.path() / "state").string()},
            {"QUORVANE_LOG", ""},
            {"QUORVANE_TEST_RV_ANCHORS", anchors_file().string()},
            {"QUORVANE_TEST_ID_SERVERS", ""},
        };
    }
    std::string settings_text() const {
        std::ifstream file(settings_file());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    Runtime runtime_{RuntimeFlavor::MultiThread, 2};
    quorvane::net::test::TestCa ca_;
    test::TempDir home_;
};

TEST_F(HostCommandRegistration, ShowsItsIdAndRegistersAgainAfterTheServerRestarts) {
    auto server = start_server();
    const std::string address = fmt::format("{}", server->udp_address());
    test::QuorvaneChild host({"host", "--port", "0", "--password", "secret", "--server", address},
                             environment());
    const std::string shown = "сервер ID: этот компьютер — 123 456 789, внешний адрес ";
    ASSERT_TRUE(host.wait_for_err(shown, kPatience)) << host.err();
    EXPECT_TRUE(host.wait_for_out("Пароль: secret\n", kPatience)) << host.out();
    EXPECT_TRUE(server->online(123456789));
    // The issued ID and its server are remembered in the settings.
    EXPECT_TRUE(quorvane::net::test::eventually([&] {
        const auto text = settings_text();
        return text.find("123456789") != std::string::npos &&
               text.find(address) != std::string::npos;
    })) << settings_text();

    // The server restarts on its port: the host sees the loss and registers again.
    const auto port = server->udp_address().port();
    server.reset();
    ASSERT_TRUE(host.wait_for_err("сервер ID: ", kPatience));
    server = start_server({.port = port});
    ASSERT_TRUE(quorvane::net::test::eventually([&] { return count_of(host.err(), shown) == 2; },
                                                kPatience))
        << host.err();
    EXPECT_TRUE(server->online(123456789));
}

// A user who follows the README writes only the server and its CA into the settings file:
// the host starts without calling the file damaged, and SIGTERM stops it without a warning.
TEST_F(HostCommandRegistration, TheReadmesSettingsFileLoadsAndSigtermStopsWithoutAWarning) {
    auto server = start_server();
    const std::string address = fmt::format("{}", server->udp_address());
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file())
        << "server = " << address << "\nserver_ca = " << anchors_file().string() << "\n";
    auto env = environment();
    env.erase("QUORVANE_TEST_RV_ANCHORS");
    test::QuorvaneChild host({"host", "--port", "0", "--password", "secret"}, env);
    const std::string shown = "сервер ID: этот компьютер — 123 456 789, внешний адрес ";
    ASSERT_TRUE(host.wait_for_err(shown, kPatience)) << host.err();
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(kPatience), 0) << host.err();
    EXPECT_EQ(host.err().find("внимание"), std::string::npos) << host.err();
    EXPECT_EQ(host.err().find("повреждён"), std::string::npos) << host.err();
    bool kept_aside = false;
    for (const auto& entry : fs::directory_iterator(settings_file().parent_path())) {
        kept_aside |= entry.path().filename().string().starts_with("quorvane.conf.damaged-");
    }
    EXPECT_FALSE(kept_aside);
}

// The network library's errors as a console user reads them: an ID server whose TCP port
// refuses the connection, and a port another program holds.
TEST_F(HostCommandRegistration, ARefusedServerAndATakenPortAreToldInRussianWithTheirCode) {
    // A UDP port held here, which answers nothing; nobody takes TCP on its number.
    const UniqueFd held(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);

    const std::string server = fmt::format("127.0.0.1:{}", port);
    test::QuorvaneChild host({"host", "--port", "0", "--password", "secret", "--server", server},
                             environment());
    const std::string refused =
        fmt::format("внимание: сервер ID: TCP до {}: в соединении отказано (код 111)\n", server);
    EXPECT_TRUE(host.wait_for_err(refused, kPatience)) << host.err();

    test::QuorvaneChild taken(
        {"host", "--port", std::to_string(port), "--password", "secret", "--server", server},
        environment());
    EXPECT_EQ(taken.wait_exit(kPatience), 1);
    EXPECT_NE(
        taken.err().find(fmt::format(
            "ОШИБКА: не удалось открыть порт 0.0.0.0:{}: адрес уже используется (код 98)\n", port)),
        std::string::npos)
        << taken.err();
}

// The unwinding after a stop's close may beat the stop's 1 s limit or not, as the machine's
// load decides: a loaded machine is stood in for by an unwinding slower than any limit.
// Either way the server has read the host's own close and the host ends as a clean stop.
TEST_F(HostCommandRegistration, SigtermEndsTheHostCleanlyWhetherItsUnwindingIsQuickOrSlow) {
    for (const char* unwinding_ms : {"0", "3600000"}) {
        SCOPED_TRACE(std::string("unwinding ms: ") + unwinding_ms);
        auto server = start_server();
        const std::string address = fmt::format("{}", server->udp_address());
        auto env = environment();
        env["QUORVANE_TEST_STOP_UNWINDING_MS"] = unwinding_ms;
        test::QuorvaneChild host(
            {"host", "--port", "0", "--password", "secret", "--server", address}, env);
        ASSERT_TRUE(host.wait_for_err("сервер ID: этот компьютер — ", kPatience)) << host.err();
        host.send_signal(SIGTERM);
        EXPECT_EQ(host.wait_exit(kPatience), 0) << host.err();
        EXPECT_TRUE(quorvane::net::test::eventually([&] {
            for (const auto& closed : server->closed()) {
                if (closed.reason.find("(host stopped)") != std::string::npos) {
                    return true;
                }
            }
            return false;
        }));
    }
}

TEST_F(HostCommandRegistration, OnBuiltInServersTheStatusCheckNoticesALostRegistration) {
    auto first =
        start_server({.address = asio::ip::make_address_v4("127.0.0.2"), .first_id = 123456789});
    auto second =
        start_server({.address = asio::ip::make_address_v4("127.0.0.3"), .first_id = 987654321});
    auto env = environment();
    env["QUORVANE_TEST_ID_SERVERS"] =
        fmt::format("{},{}", first->udp_address(), second->udp_address());
    const std::string configured = fmt::format("{}", first->udp_address());
    test::QuorvaneChild host(
        {"host", "--port", "0", "--password", "secret", "--server", configured}, env);
    const std::string ready = fmt::format("сервер {}: регистрация 123456789 готова", configured);
    ASSERT_TRUE(host.wait_for_err(ready, kPatience)) << host.err();
    ASSERT_TRUE(
        quorvane::net::test::eventually([&] { return second->online(987654321); }, kPatience));

    // The server forgets the host while the connection stays: the status check notices it,
    // and the host registers there again; the other registration goes on.
    first->forget(123456789);
    const std::string lost =
        fmt::format("сервер {}: сервер потерял регистрацию; другие регистрации продолжают работать",
                    configured);
    ASSERT_TRUE(host.wait_for_err(lost, kPatience)) << host.err();
    ASSERT_TRUE(quorvane::net::test::eventually([&] { return count_of(host.err(), ready) == 2; },
                                                kPatience))
        << host.err();
    EXPECT_TRUE(first->online(123456789));
    EXPECT_TRUE(second->online(987654321));
}

}  // namespace
}  // namespace quorvane
