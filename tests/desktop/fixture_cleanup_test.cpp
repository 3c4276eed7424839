// The fixtures end what they start even when a time limit kills the test with SIGKILL: a
// helper (this test program again) starts Xvfb, PulseAudio and the built program, reports
// them, and is killed; the servers, the program and the helper's temporary folders must go.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/system_error.h"
#include "support/desktop/run_binary.h"
#include "support/eventually.h"
#include "support/fixture_process.h"
#include "support/pulseaudio.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using test::process_gone;
namespace fs = std::filesystem;

constexpr const char* kReportFolder = "QUORVANE_TEST_FIXTURE_REPORT";
// Long enough for a loaded machine; the waits end as soon as the event comes.
constexpr auto kPatience = 120s;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool eventually(const std::function<bool()>& condition) {
    return quorvane::test::eventually(condition, kPatience, 20ms);
}

// The helper: starts the fixtures, reports them in the folder it was given, and waits to be
// killed.
TEST(FixtureCleanup, DISABLED_HelperHoldsFixtures) {
    const char* folder = std::getenv(kReportFolder);
    ASSERT_NE(folder, nullptr);
    test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    test::PulseAudioServer pulse;
    const pid_t pulse_pid = pulse.ok() ? pulse.pid() : 0;
    const test::TempDir home;
    test::QuorvaneChild host({"host", "--port", "0", "--password", "fixture-test"},
                             {{"DISPLAY", xvfb.display()},
                              {"HOME", home.path().string()},
                              {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                              {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                              {"XDG_STATE_HOME", (home.path() / "state").string()},
                              {"PULSE_SERVER", ""},
                              {"QUORVANE_LOG", ""}});
    ASSERT_TRUE(host.wait_for_err("жду подключений", kPatience)) << host.err();
    const auto report = fs::path(folder) / "report";
    std::ofstream(report.string() + ".part")
        << xvfb.pid() << ' ' << xvfb.display().substr(1) << ' ' << pulse_pid << ' ' << host.pid()
        << ' ' << test::process_temp_root().string() << '\n';
    fs::rename(report.string() + ".part", report);
    for (;;) {
        pause();
    }
}

TEST(FixtureCleanup, ServersAndTheProgramEndWhenTheTestProcessIsKilled) {
    test::TempDir folder;
    test::FixtureCommand command;
    command.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                    "--gtest_filter=FixtureCleanup.DISABLED_HelperHoldsFixtures"};
    command.env = {{kReportFolder, folder.path().string()}};
    command.death_signal = SIGKILL;
    const auto output = folder.path() / "helper-output";
    const int output_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(output_fd, 0);
    command.stdout_fd = output_fd;
    command.stderr_fd = output_fd;
    const pid_t helper = test::start_fixture_process(command);
    close(output_fd);
    ASSERT_GT(helper, 0);
    const auto report = folder.path() / "report";
    bool helper_ended = false;
    ASSERT_TRUE(eventually([&] {
        helper_ended = test::wait_fixture_process(helper, 0ms).has_value();
        return helper_ended || fs::exists(report);
    }));
    ASSERT_FALSE(helper_ended) << "the helper ended before it reported its fixtures:\n"
                               << read_text(output);

    std::istringstream fields(read_text(report));
    pid_t xvfb = 0;
    std::string display;
    pid_t pulse = 0;
    pid_t host = 0;
    std::string helper_temp;
    fields >> xvfb >> display >> pulse >> host >> helper_temp;
    ASSERT_GT(xvfb, 0);
    ASSERT_GT(host, 0);
    ASSERT_FALSE(helper_temp.empty());
    ASSERT_FALSE(process_gone(xvfb));
    const std::string socket = "/tmp/.X11-unix/X" + display;
    struct stat socket_before {};
    ASSERT_EQ(stat(socket.c_str(), &socket_before), 0) << socket;
    ASSERT_FALSE(process_gone(host));

    kill(helper, SIGKILL);
    ASSERT_TRUE(test::wait_fixture_process(helper, kPatience));

    EXPECT_TRUE(eventually([&] { return process_gone(xvfb); })) << "Xvfb still runs";
    EXPECT_TRUE(eventually([&] { return process_gone(host); })) << "the program still runs";
    if (pulse > 0) {
        EXPECT_TRUE(eventually([&] { return process_gone(pulse); })) << "PulseAudio still runs";
    }
    // Xvfb ended on its own terms: it took its socket along (another server may have taken
    // the number since, with a socket of its own).
    EXPECT_TRUE(eventually([&] {
        struct stat now {};
        return stat(socket.c_str(), &now) != 0 || now.st_ino != socket_before.st_ino;
    })) << socket
        << " is left behind";
    EXPECT_TRUE(eventually([&] { return !fs::exists(helper_temp); }))
        << helper_temp << " is left behind";
}

// A folder only root may enter, as root's home is, with a copy of a program in it that
// another user may run, and one that nobody else may.
class FixtureAsAnotherUser : public ::testing::Test {
  protected:
    static constexpr uid_t kNobody = 65534;

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "running a program as another user takes root";
        }
        ASSERT_EQ(chmod(home_.path().c_str(), 0700), 0);
        fs::copy_file(test::find_program("id"), runnable_);
        fs::copy_file(test::find_program("id"), roots_own_);
        ASSERT_EQ(chmod(runnable_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(roots_own_.c_str(), 0700), 0);
    }

    // What the program printed as `kNobody`, or why it did not start.
    std::string run_as_nobody(const fs::path& program, std::string& why_not) {
        int output[2];
        EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
        test::FixtureCommand command;
        command.argv = {program.string(), "-u"};
        command.stdout_fd = output[1];
        command.user = kNobody;
        const pid_t pid = test::start_fixture_process(command, &why_not);
        close(output[1]);
        std::string printed;
        char buffer[256];
        for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) {
            printed.append(buffer, static_cast<size_t>(got));
        }
        close(output[0]);
        if (pid > 0) {
            EXPECT_TRUE(test::wait_fixture_process(pid, kPatience));
        }
        return printed;
    }

    test::TempDir home_;
    fs::path runnable_ = home_.path() / "id";
    fs::path roots_own_ = home_.path() / "roots-id";
};

TEST_F(FixtureAsAnotherUser, RunsAProgramTheUserCannotReachByItsPath) {
    std::string why_not;
    EXPECT_EQ(run_as_nobody(runnable_, why_not), std::to_string(kNobody) + "\n");
    EXPECT_EQ(why_not, "");
}

// A child that cannot start says why, and no caller takes its end for the program's answer.
TEST_F(FixtureAsAnotherUser, AProgramThatCannotStartIsReportedWithTheReason) {
    std::string why_not;
    EXPECT_EQ(run_as_nobody(roots_own_, why_not), "");
    EXPECT_EQ(why_not,
              roots_own_.string() + ": cannot run it as user 65534: " + os_error_text(EACCES));
    EXPECT_EQ(run_as_nobody("no-such-program-here", why_not), "");
    EXPECT_EQ(why_not, "no-such-program-here: not found in PATH");
}

// A service's children lead sessions of their own: ending the service as a fixture ends them
// too, and nothing else.
TEST(FixtureCleanup, WhatTheChildStartedInASessionOfItsOwnEndsWithIt) {
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        int output[2];
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        test::FixtureCommand command;
        // The shell ignores SIGTERM, so that the grace runs out and the kill finds the tree.
        command.argv = {"sh", "-c", "trap '' TERM; setsid sleep 1000 & echo $!; wait"};
        command.stdout_fd = output[1];
        command.own_group = true;
        const pid_t shell = test::start_fixture_process(command);
        close(output[1]);
        ASSERT_GT(shell, 0);
        std::string printed;
        char c = 0;
        while (read(output[0], &c, 1) == 1 && c != '\n') {
            printed.push_back(c);
        }
        close(output[0]);
        const pid_t away = std::stoi(printed);
        ASSERT_TRUE(eventually([&] { return getsid(away) == away; }));
        const pid_t bystander = test::start_fixture_process({.argv = {"sleep", "1000"}});
        ASSERT_GT(bystander, 0);

        test::end_fixture_process(shell, true, signal, 200ms);
        EXPECT_TRUE(process_gone(away)) << "the child's own session still runs";
        EXPECT_FALSE(process_gone(bystander)) << "another fixture was ended too";
        test::end_fixture_process(bystander, false, SIGKILL);
    }
}

}  // namespace
}  // namespace quorvane
