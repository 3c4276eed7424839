// The `routes` command: its printed lines, its argument errors, and a run against a fake ID
// server that knows the computer or does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/runtime/runtime.h"
#include "desktop/routes_command.h"
#include "support/desktop/run_binary.h"
#include "support/net/fake_id_server.h"
#include "support/net/test_ca.h"
#include "support/temp_dir.h"

namespace quorvane::dispatch {
namespace {

using net::rendezvous::MeasuredRoute;
using quorvane::net::SocketAddress;

// The `make_address` overload without an error code throws on malformed text, so a mistyped
// literal fails the test; it takes IPv4 and IPv6 alike.
SocketAddress at(const char* ip, uint16_t port) {
    return SocketAddress(asio::ip::make_address(ip), port);
}

TEST(RouteLines, MillisecondsRoundUpAndOnlyTheFirstIsPreferred) {
    EXPECT_EQ(route_lines({}), "Компьютер не в сети или нет доступных маршрутов\n");
    // Delays are in microseconds and round up to whole milliseconds: 12'001 prints as 13, 12'000
    // as 12 and 0 stays 0. The second route is quicker than the first yet gets no mark, so the
    // preference goes by position in the list, not by delay.
    EXPECT_EQ(route_lines({MeasuredRoute{at("192.0.2.1", 26661), 1, 12'001},
                           MeasuredRoute{at("2001:db8::1", 26661), 2, 12'000},
                           MeasuredRoute{at("192.0.2.3", 7), 3, 0}}),
              "192.0.2.1:26661  ≈13 мс  — предпочтительный\n"
              "[2001:db8::1]:26661  ≈12 мс\n"
              "192.0.2.3:7  ≈0 мс\n");
}

class RoutesProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ca = quorvane::net::test::make_test_ca("Quorvane test ID servers");
        ASSERT_TRUE(ca) << ca.error().full();
        ca_ = std::move(*ca);
        // The temporary stream closes at the end of this statement, so the certificate is fully on
        // disk before `run` passes its path to the program.
        std::ofstream(home_.path() / "id-servers.pem") << ca_.pem;
        auto server = quorvane::net::test::FakeIdServer::start(runtime_.executor(), ca_);
        ASSERT_TRUE(server) << server.error().full();
        server_ = std::move(*server);
    }

    // The fake server is named after the arguments, where it cannot be taken for the ID.
    test::ProgramRun run(std::vector<std::string> args) {
        // A lone `routes` stays a single word and so tests the missing ID, while `routes 12345`
        // grows to four words.
        if (args.size() > 1) {
            args.push_back("--server");
            args.push_back(quorvane::proto::socket_addr_text(server_->udp_address()));
        }
        // Every directory lies under `home_`, which keeps the run away from the settings of
        // whoever starts the tests.
        return test::run_quorvane(
            args, {{"HOME", (home_.path() / "home").string()},
                   {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                   {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                   {"XDG_STATE_HOME", (home_.path() / "state").string()},
                   {"QUORVANE_LOG", ""},
                   {"QUORVANE_TEST_RV_ANCHORS", (home_.path() / "id-servers.pem").string()}});
    }

    // Members are destroyed in reverse order, so `server_` goes before the runtime whose executor
    // it was started on; keep it declared after `runtime_`.
    Runtime runtime_{RuntimeFlavor::MultiThread, 2};
    test::TempDir home_;
    quorvane::net::test::TestCa ca_;
    std::unique_ptr<quorvane::net::test::FakeIdServer> server_;
};

TEST_F(RoutesProgram, ArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"routes"}, "укажите ID компьютера"},
        {{"routes", "12345"}, "нужен ID из девяти цифр"},
    };
    for (const auto& c : cases) {
        auto result = run(c.args);
        EXPECT_EQ(result.exit_code, 1) << c.error;
        EXPECT_EQ(result.out, "");
        // The message is searched for rather than compared whole, so other text on standard error
        // does not matter.
        EXPECT_NE(result.err.find("ОШИБКА: " + c.error + "\n"), std::string::npos) << result.err;
    }
    // Only the `12345` run was given the server's address, so this count really speaks for that
    // case.
    EXPECT_EQ(server_->connections(), 0u) << "nothing is asked before the arguments are good";
}

TEST_F(RoutesProgram, AnUnknownComputerHasNoRoutesAndIsNoError) {
    // The spaced ID is one argument and must reach the server as the number 123456789.
    auto result = run({"routes", "123 456 789"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Компьютер не в сети или нет доступных маршрутов\n");
    const auto asked = server_->received(
        quorvane::net::test::client_kind<quorvane::proto::RvClientMessage::GetRoutes>());
    // This has to be an assertion that stops the test, because `asked[0]` is read next.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (quorvane::proto::RvClientMessage{
                            quorvane::proto::RvClientMessage::GetRoutes{{123456789}}}));
}

TEST_F(RoutesProgram, AnOnlineComputerPrintsItsServerFirstAsPreferred) {
    // The answer must be in place before `run`, which returns only with the finished program's
    // exit code.
    server_->set_answer(
        quorvane::net::test::client_kind<quorvane::proto::RvClientMessage::GetRoutes>(),
        quorvane::proto::RvServerMessage{
            quorvane::proto::RvServerMessage::Routes{{{{123456789, true, 40'000}, {}}}}});
    auto result = run({"routes", "123456789"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The delay is measured and differs between runs, so only the text around the number is
    // checked. Since the first route alone carries the mark, output that ends with it holds a
    // single route.
    const std::string prefix = quorvane::proto::socket_addr_text(server_->udp_address()) + "  ≈";
    EXPECT_TRUE(result.out.starts_with(prefix)) << result.out;
    EXPECT_TRUE(result.out.ends_with(" мс  — предпочтительный\n")) << result.out;
}

}  // namespace
}  // namespace quorvane::dispatch
