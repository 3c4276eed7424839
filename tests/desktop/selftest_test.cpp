// `quorvane selftest` as a user runs it: a host and a viewer window in one process on a real
// X display, with the viewer's statistics on standard error and in the log file.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "support/desktop/run_binary.h"
#include "support/desktop/viewer_statistics.h"
#include "support/temp_dir.h"
#include "support/x11/screen_animator.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Asks the one mapped top-level window of `display` to close, as a window manager does when
// its close button is pressed; waits up to `limit` for such a window to appear.
bool close_top_level_window(const std::string& display, std::chrono::seconds limit) {
    test::XWindowShot window(display);
    if (!window.wait_for_window({}, static_cast<int>(std::chrono::milliseconds(limit).count()))) {
        return false;
    }
    window.request_close();
    return true;
}

// Long enough for a loaded machine; every wait ends as soon as its event comes.
constexpr auto kPatience = 120s;

class Selftest : public ::testing::Test {
  protected:
    std::map<std::string, std::string> environment() const {
        return {
            {"HOME", (home_.path() / "home").string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"XDG_STATE_HOME", (home_.path() / "state").string()},
            {"QUORVANE_LOG", ""},
            {"DISPLAY", display_},
            // Mesa's software renderer: these machines have no GPU.
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
        };
    }
    test::ProgramRun run(const std::vector<std::string>& args) {
        return test::run_quorvane(args, environment());
    }
    fs::path log_file() const { return home_.path() / "state" / "quorvane" / "quorvane.log"; }
    fs::path settings_file() const {
        return home_.path() / "config" / "quorvane" / "quorvane.conf";
    }

    test::TempDir home_;
    std::string display_;
};

class SelftestOnX11 : public Selftest {
  protected:
    void SetUp() override {
        if (!xvfb_.ok()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        display_ = xvfb_.display();
    }
    test::Xvfb xvfb_{800, 600};
};

// The statistics come once frames flow, however long the start takes; closing the window
// then ends the run.
TEST_F(SelftestOnX11, LogsTheViewersStatisticsWhileItRuns) {
    test::ScreenAnimator animator(display_);
    ASSERT_TRUE(animator.ok());
    test::QuorvaneChild selftest({"selftest", "--seconds", "600"}, environment());
    // A line is written only for a period with frames; the first period may
    // be long on a busy machine (the window opens late), and its rate then
    // rounds to 0. Later periods show the frames flowing.
    const auto flowing = [&] {
        const auto lines = test::viewer_statistics(selftest.err());
        return std::any_of(lines.begin(), lines.end(),
                           [](const auto& line) { return line.frames_per_second > 0; });
    };
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!flowing() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(flowing()) << selftest.err();
    ASSERT_TRUE(close_top_level_window(display_, kPatience));
    EXPECT_EQ(selftest.wait_exit(kPatience), 0) << selftest.err();
    EXPECT_EQ(selftest.out(), "");
    // Its viewer left as viewers do: the host part has nothing to warn about.
    EXPECT_EQ(selftest.err().find("сеанс с "), std::string::npos) << selftest.err();
    EXPECT_EQ(selftest.err().find("не остановился"), std::string::npos) << selftest.err();
    const auto lines = test::viewer_statistics(selftest.err());
    for (const auto& line : lines) {
        EXPECT_GE(line.delay_max_ms, line.delay_average_ms);
    }
    // The same records reach the log file.
    EXPECT_EQ(test::viewer_statistics(file_text(log_file())).size(), lines.size());
}

TEST_F(SelftestOnX11, EndsByItselfAfterItsTime) {
    auto result = run({"selftest", "--seconds", "1"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.find("сеанс с "), std::string::npos) << result.err;
}

TEST_F(SelftestOnX11, ClosingTheWindowEndsItWithoutError) {
    // Its own time is far beyond every wait here: only the close can end it in time.
    test::QuorvaneChild selftest({"selftest", "--seconds", "3600"}, environment());
    ASSERT_TRUE(close_top_level_window(display_, kPatience));
    EXPECT_EQ(selftest.wait_exit(kPatience), 0) << selftest.err();
    EXPECT_EQ(selftest.out(), "");
}

// The registration at the ID server must issue the host an ID within 15 s; a server that
// keeps silent ends the self-test with an error, and no ID reaches the settings.
TEST_F(Selftest, ByIdWithASilentIdServerGivesUpAfterItsWait) {
    asio::io_context io;
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string server = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    ASSERT_EQ(run({"help"}).exit_code, 0);
    const std::string settings = file_text(settings_file());

    auto result = run({"selftest", "--by-id", "--seconds", "5", "--server", server});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    const std::string last_line = "ОШИБКА: сервер ID не ответил\n";
    ASSERT_GE(result.err.size(), last_line.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - last_line.size()), last_line) << result.err;
    EXPECT_EQ(file_text(settings_file()), settings);
}

}  // namespace
}  // namespace quorvane
