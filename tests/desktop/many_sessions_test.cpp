// Hosts and viewers that start together on one display, as on a machine where several people
// connect at once: every first login starts its session, however many X connections the
// programs open together.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop/program_environment.h"
#include "support/desktop/run_binary.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using test::QuorvaneChild;

constexpr int kHosts = 4;
constexpr int kViewersPerHost = 2;
// Long enough for a loaded machine; every wait ends as soon as its event comes.
constexpr auto kPatience = 120s;

std::string password_of(int host) {
    return "together" + std::to_string(host);
}

// The port a console host listens on, once it says so.
std::optional<uint16_t> listening_port(QuorvaneChild& host) {
    const std::string listening = "жду подключений на UDP 0.0.0.0:";
    if (!host.wait_for_err(listening, kPatience)) {
        return std::nullopt;
    }
    const std::string err = host.err();
    const size_t at = err.find(listening) + listening.size();
    return static_cast<uint16_t>(std::stoi(err.substr(at, err.find('\n', at) - at)));
}

TEST(ManySessionsOnOneDisplay, EveryFirstLoginStartsItsSession) {
    test::Xvfb display(1280, 720);
    if (!display.ok()) {
        GTEST_SKIP() << "Xvfb is not available";
    }
    test::TempDir home;
    const auto environment = [&](const std::string& who) {
        return test::private_program_environment(home.path() / who, display.display());
    };

    std::vector<std::unique_ptr<QuorvaneChild>> hosts;
    for (int i = 0; i < kHosts; ++i) {
        hosts.push_back(std::make_unique<QuorvaneChild>(
            std::vector<std::string>{"host", "--port", "0", "--password", password_of(i)},
            environment("host" + std::to_string(i))));
    }
    std::vector<uint16_t> ports;
    for (auto& host : hosts) {
        const auto port = listening_port(*host);
        ASSERT_TRUE(port) << host->err();
        ports.push_back(*port);
    }

    // All viewers at once: their windows and the hosts' sessions open their X connections
    // together.
    std::vector<std::unique_ptr<QuorvaneChild>> viewers;
    for (int i = 0; i < kHosts * kViewersPerHost; ++i) {
        const int host = i % kHosts;
        viewers.push_back(std::make_unique<QuorvaneChild>(
            std::vector<std::string>{"connect", "127.0.0.1:" + std::to_string(ports[host]),
                                     "--password", password_of(host)},
            environment("viewer" + std::to_string(i))));
    }
    for (size_t i = 0; i < viewers.size(); ++i) {
        EXPECT_TRUE(viewers[i]->wait_for_err("подключено к ", kPatience))
            << "viewer " << i << ":\n"
            << viewers[i]->err() << "\nits host:\n"
            << hosts[i % kHosts]->err();
    }
    for (auto& host : hosts) {
        EXPECT_EQ(host->err().find("Не удалось запустить сеанс"), std::string::npos) << host->err();
    }
}

}  // namespace
}  // namespace quorvane
