// A user who runs an ID server with a certificate of their own names its CA in the settings
// file beside the server's address: the program then reaches that server without a rebuild,
// and still refuses a server whose certificate another CA issued.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <fmt/format.h>

#include "common/runtime/runtime.h"
#include "proto/socket_addr.h"
#include "support/desktop/run_binary.h"
#include "support/net/fake_id_server.h"
#include "support/net/test_ca.h"
#include "support/temp_dir.h"

namespace quorvane::dispatch {
namespace {

namespace fs = std::filesystem;
using quorvane::net::test::FakeIdServer;
using quorvane::net::test::TestCa;
using quorvane::proto::RvClientMessage;

TestCa new_ca(const char* name) {
    auto ca = quorvane::net::test::make_test_ca(name);
    EXPECT_TRUE(ca) << ca.error().full();
    return ca ? std::move(*ca) : TestCa{};
}

class IdServerTrust : public ::testing::Test {
  protected:
    std::unique_ptr<FakeIdServer> start(const TestCa& ca) {
        auto server = FakeIdServer::start(runtime_.executor(), ca);
        EXPECT_TRUE(server) << server.error().full();
        return server ? std::move(*server) : nullptr;
    }

    // The settings file names `server` and, beside it, the CA file `ca`; the user's CA is
    // "own-ca.pem" in the settings folder (a relative name is the settings file's neighbour).
    void write_settings(const FakeIdServer& server, const std::string& ca) {
        const fs::path folder = home_.path() / "config" / "quorvane";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        std::ofstream(folder / "quorvane.conf")
            << "server = " << quorvane::proto::socket_addr_text(server.udp_address()) << "\n"
            << "server_ca = " << ca << "\n";
        std::ofstream(folder / "own-ca.pem") << own_ca_.pem;
    }

    // No test anchors: the program's own choice of trust is what runs.
    test::ProgramRun routes() {
        return test::run_quorvane({"routes", "123456789"},
                                  {{"HOME", (home_.path() / "home").string()},
                                   {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                   {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                                   {"XDG_STATE_HOME", (home_.path() / "state").string()},
                                   {"QUORVANE_LOG", ""},
                                   {"QUORVANE_TEST_RV_ANCHORS", ""}});
    }

    Runtime runtime_{RuntimeFlavor::MultiThread, 2};
    test::TempDir home_;
    TestCa own_ca_ = new_ca("Someone's own ID server CA");
};

constexpr size_t kGetRoutes = quorvane::net::test::client_kind<RvClientMessage::GetRoutes>();

TEST_F(IdServerTrust, ASettingsFileCaReachesTheServerItIssuedAndNoOther) {
    auto own = start(own_ca_);
    ASSERT_NE(own, nullptr);
    write_settings(*own, "own-ca.pem");
    auto reached = routes();
    EXPECT_EQ(reached.exit_code, 0) << reached.err;
    EXPECT_EQ(reached.out, "Компьютер не в сети или нет доступных маршрутов\n");
    EXPECT_EQ(own->received(kGetRoutes).size(), 1u);
    // The program saved the file (it made the device key); the user's line stays.
    std::ifstream saved(home_.path() / "config" / "quorvane" / "quorvane.conf");
    const std::string text(std::istreambuf_iterator<char>(saved), {});
    EXPECT_NE(text.find("\nkey = "), std::string::npos) << text;
    EXPECT_NE(text.find("\nserver_ca = own-ca.pem\n"), std::string::npos) << text;

    const TestCa other_ca = new_ca("Another CA");
    auto other = start(other_ca);
    ASSERT_NE(other, nullptr);
    write_settings(*other, "own-ca.pem");
    auto refused = routes();
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_NE(refused.err.find("ОШИБКА: "), std::string::npos) << refused.err;
    EXPECT_TRUE(other->received().empty()) << "no request reaches a server the CA did not issue";
}

// "~/" in server_ca is the home folder; a server the CA did not issue is named as such, with
// what the user can do.
TEST_F(IdServerTrust, AHomeFolderCaIsFoundAndAForeignCertificateSaysWhatToName) {
    auto own = start(own_ca_);
    ASSERT_NE(own, nullptr);
    write_settings(*own, "~/ca/own.pem");
    fs::create_directories(home_.path() / "home" / "ca");
    std::ofstream(home_.path() / "home" / "ca" / "own.pem") << own_ca_.pem;
    auto reached = routes();
    EXPECT_EQ(reached.exit_code, 0) << reached.err;
    EXPECT_EQ(own->received(kGetRoutes).size(), 1u);

    const TestCa other_ca = new_ca("Another CA");
    auto other = start(other_ca);
    ASSERT_NE(other, nullptr);
    write_settings(*other, "~/ca/own.pem");
    auto refused = routes();
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_NE(refused.err.find(fmt::format(
                  "сертификат ID-сервера {} не принят: его выдал центр сертификации, которому "
                  "здесь не доверяют. Сертификат своего ID-сервера должен выдать центр "
                  "сертификации из файла, названного в ключе server_ca файла настроек "
                  "quorvane.conf",
                  other->udp_address())),
              std::string::npos)
        << refused.err;
}

TEST_F(IdServerTrust, AMissingSettingsFileCaSaysWhichFileAndHowToNameIt) {
    auto own = start(own_ca_);
    ASSERT_NE(own, nullptr);
    write_settings(*own, "/nowhere/ca.pem");
    auto run = routes();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("нет файла /nowhere/ca.pem, названного в ключе server_ca файла "
                           "настроек quorvane.conf"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(own->connections(), 0u);
}

}  // namespace
}  // namespace quorvane::dispatch
