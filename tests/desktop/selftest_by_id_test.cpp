// `quorvane selftest --by-id`, `--relay` and `--tcp` against a fake ID server: the host of the
// self-test registers there, the viewer finds it by the issued ID over the road the flags
// choose, and its log line on connecting names that road.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/runtime/runtime.h"
#include "support/desktop/run_binary.h"
#include "support/net/fake_id_server.h"
#include "support/net/id_server_anchors.h"
#include "support/net/test_ca.h"
#include "support/temp_dir.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine; every wait ends as soon as its event comes.
constexpr auto kPatience = 120s;

class SelftestById : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!xvfb_.ok()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        auto ca = quorvane::net::test::make_test_ca("Quorvane test ID servers");
        ASSERT_TRUE(ca) << ca.error().full();
        ca_ = std::move(*ca);
        anchors_ = std::make_unique<quorvane::net::test::IdServerAnchors>(ca_);
    }

    std::map<std::string, std::string> environment() const {
        return {{"HOME", (home_.path() / "home").string()},
                {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                {"XDG_STATE_HOME", (home_.path() / "state").string()},
                {"QUORVANE_LOG", ""},
                {"QUORVANE_TEST_RV_ANCHORS", anchors_->path().string()},
                {"DISPLAY", xvfb_.display()},
                {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    }

    Runtime runtime_{RuntimeFlavor::MultiThread, 2};
    test::Xvfb xvfb_{800, 600};
    test::TempDir home_;
    quorvane::net::test::TestCa ca_;
    std::unique_ptr<quorvane::net::test::IdServerAnchors> anchors_;
};

TEST_F(SelftestById, EachRoadReachesTheHostAndSaysWhichItTook) {
    struct Case {
        std::string flag;
        // Whether the server takes UDP at all.
        bool udp;
        std::string route;
    };
    const Case cases[] = {
        // The host announces this machine's own address.
        {"--by-id", true, "напрямую ("},
        {"--relay", true, "через сервер"},
        {"--tcp", false, "через сервер"},
    };
    for (const auto& c : cases) {
        auto server = quorvane::net::test::FakeIdServer::start(runtime_.executor(), ca_);
        ASSERT_TRUE(server) << server.error().full();
        (*server)->set_udp(c.udp);
        test::QuorvaneChild selftest({"selftest", c.flag, "--seconds", "600", "--server",
                                      quorvane::proto::socket_addr_text((*server)->udp_address())},
                                     environment());
        ASSERT_TRUE(selftest.wait_for_err("подключено к ", kPatience)) << c.flag << selftest.err();
        // The viewer's statistics show that pictures arrive.
        ASSERT_TRUE(selftest.wait_for_err(" к/с, ", kPatience)) << c.flag << selftest.err();
        const std::string err = selftest.err();
        const size_t at = err.find("подключено к ");
        const std::string line = err.substr(at, err.find('\n', at) - at);
        EXPECT_NE(line.find(" " + c.route), std::string::npos) << c.flag << ": " << line;
        if (!c.udp) {
            EXPECT_GT((*server)->tunnels_opened(), 0) << c.flag;
        }
        if (c.route == "через сервер") {
            EXPECT_GT((*server)->relayed(), 0u) << c.flag;
        }
        test::XWindowShot window(xvfb_.display());
        ASSERT_TRUE(window.wait_for_window({}, 120'000)) << c.flag;
        window.request_close();
        EXPECT_EQ(selftest.wait_exit(kPatience), 0) << c.flag << selftest.err();
        EXPECT_EQ(selftest.out(), "") << c.flag;
    }
}

}  // namespace
}  // namespace quorvane
