// A program ended by SIGINT (Ctrl+C), SIGTERM or SIGHUP (its terminal closed) while it holds
// a connection: the viewer, the console host and the windowed program, each with a peer that
// reads how the connection ended. The peer must read the stopped side's own close ("штатно",
// "компьютер завершил сеанс"), not a time-out seconds later, and the stopped program ends.
// The tray's "Выход" ends the windowed program the same way.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "main_window_fixture.h"
#include "net/policy_file.h"
#include "support/x11/window_loss.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane {
namespace {

using ui::fixture::kPatience;
using ui::fixture::wait_until;

constexpr const char* kHostPassword = "secret77";
constexpr const char* kPermanentPassword = "secret12345";
// The viewer window's title before the host's name.
constexpr const char* kViewerTitle = "Quorvane — ";
// What a host logs of a viewer that closed its connection itself.
constexpr const char* kViewerLeft = "отключился: штатно";
// What a viewer logs of a host that closed the session.
constexpr const char* kHostEnded = "компьютер завершил сеанс";

enum class Stopped { Viewer, ConsoleHost, WindowedHost, WindowedViewer };

std::string stopped_name(Stopped stopped) {
    switch (stopped) {
        case Stopped::Viewer:
            return "Viewer";
        case Stopped::ConsoleHost:
            return "ConsoleHost";
        case Stopped::WindowedHost:
            return "WindowedHost";
        case Stopped::WindowedViewer:
            return "WindowedViewer";
    }
    return "";
}

std::string signal_name(int number) {
    switch (number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "SIGHUP";
    }
}

// The programs of these tests, on the display of `Fixture` (a MainWindow).
template <class Fixture>
class Programs : public Fixture {
  protected:
    // A console host of another user, registered at the fake server.
    std::unique_ptr<test::QuorvaneChild> start_console_host(const test::TempDir& home) {
        auto host = std::make_unique<test::QuorvaneChild>(
            std::vector<std::string>{"host", "--password", kHostPassword, "--port", "0", "--server",
                                     this->server_text()},
            this->other_user_environment(home));
        EXPECT_TRUE(wait_until([&] { return !this->server_->registered_ids().empty(); }))
            << host->err();
        return host;
    }

    // A viewer of another user, connected by ID, once its window shows; on `display`, or the
    // fixture's.
    std::unique_ptr<test::QuorvaneChild> connect_viewer(const test::TempDir& home,
                                                        const std::string& password,
                                                        std::string display = {}) {
        if (display.empty()) {
            display = this->xvfb_.display();
        }
        auto env = this->other_user_environment(home);
        env["DISPLAY"] = display;
        auto viewer = std::make_unique<test::QuorvaneChild>(
            std::vector<std::string>{"connect", "123456789", "--password", password, "--server",
                                     this->server_text()},
            env);
        EXPECT_TRUE(viewer->wait_for_err("подключено к ", kPatience)) << viewer->err();
        EXPECT_TRUE(test::XWindowShot(display).wait_for_window(kViewerTitle, 120'000));
        return viewer;
    }

    // The windowed program with a permanent password that viewers may use, once its window
    // shows and it is registered; `more_env` added to its environment.
    std::unique_ptr<test::QuorvaneChild> start_windowed_host(
        std::map<std::string, std::string> more_env = {}) {
        this->seed_settings([this](config::Config& settings) {
            settings.permanent_password = this->sealed(kPermanentPassword);
        });
        EXPECT_TRUE(net::save_policy(this->data_folder() / net::kViewerPolicyFileName,
                                     net::Policy{true, {}}));
        const std::string display =
            more_env.contains("DISPLAY") ? more_env["DISPLAY"] : this->xvfb_.display();
        auto program = this->start_window({}, std::move(more_env));
        EXPECT_TRUE(test::XWindowShot(display).wait_for_window("Quorvane", 120'000))
            << program->err();
        EXPECT_TRUE(wait_until([&] { return !this->server_->registered_ids().empty(); }))
            << program->err();
        return program;
    }

    // The stopped program ends by itself.
    static void expect_ends(test::QuorvaneChild& stopped) {
        EXPECT_TRUE(stopped.wait_exit(kPatience)) << stopped.err();
    }
};

class StopSignal : public Programs<ui::fixture::MainWindow>,
                   public ::testing::WithParamInterface<std::tuple<Stopped, int>> {};

TEST_P(StopSignal, ThePeerReadsTheStoppedSidesCloseNotATimeOut) {
    const auto [stopped, number] = GetParam();
    test::TempDir peer_home;
    switch (stopped) {
        case Stopped::Viewer: {
            auto host = start_console_host(peer_home);
            test::TempDir viewer_home;
            auto viewer = connect_viewer(viewer_home, kHostPassword);
            viewer->send_signal(number);
            EXPECT_TRUE(host->wait_for_err(kViewerLeft, kPatience)) << host->err();
            expect_ends(*viewer);
            break;
        }
        case Stopped::ConsoleHost: {
            test::TempDir host_home;
            auto host = start_console_host(host_home);
            auto viewer = connect_viewer(peer_home, kHostPassword);
            host->send_signal(number);
            EXPECT_TRUE(viewer->wait_for_err(kHostEnded, kPatience)) << viewer->err();
            expect_ends(*host);
            break;
        }
        case Stopped::WindowedHost: {
            auto program = start_windowed_host();
            auto viewer = connect_viewer(peer_home, kPermanentPassword);
            program->send_signal(number);
            EXPECT_TRUE(viewer->wait_for_err(kHostEnded, kPatience)) << viewer->err();
            expect_ends(*program);
            break;
        }
        case Stopped::WindowedViewer: {
            // A viewer window opened from the main window: the signal reaches the program,
            // and the window it opened closes its connection too.
            auto host = start_console_host(peer_home);
            auto program = start_window();
            auto window = main_window();
            ASSERT_TRUE(window) << program->err();
            click(*window, 139, 359);  // the target field
            type(*window, "123456789");
            click(*window, 117, 429);  // the password field
            type(*window, kHostPassword);
            click(*window, 139, 519);  // "Подключиться"
            ASSERT_TRUE(host->wait_for_err("подключился", kPatience)) << host->err();
            program->send_signal(number);
            EXPECT_TRUE(host->wait_for_err(kViewerLeft, kPatience)) << host->err();
            expect_ends(*program);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryProgramAndSignal, StopSignal,
                         ::testing::Combine(::testing::Values(Stopped::Viewer, Stopped::ConsoleHost,
                                                              Stopped::WindowedHost,
                                                              Stopped::WindowedViewer),
                                            ::testing::Values(SIGINT, SIGTERM, SIGHUP)),
                         [](const ::testing::TestParamInfo<std::tuple<Stopped, int>>& param_info) {
                             return stopped_name(std::get<0>(param_info.param)) + "_" +
                                    signal_name(std::get<1>(param_info.param));
                         });

class LostWindow : public Programs<ui::fixture::MainWindow>,
                   public ::testing::WithParamInterface<test::WindowLoss> {};

// Another client destroys the viewer's window, or ends its connection (as xkill does), or its
// X server ends: the viewer closes its connection as its close button does, and the host
// reads that close, not a time-out.
TEST_P(LostWindow, TheHostReadsTheViewersCloseNotATimeOut) {
    test::TempDir host_home;
    auto host = start_console_host(host_home);
    // The viewer on an X server of its own, which the test may end.
    test::Xvfb display(1280, 720);
    ASSERT_TRUE(display.ok());
    test::TempDir viewer_home;
    auto viewer = connect_viewer(viewer_home, kHostPassword, display.display());
    auto window = std::make_unique<test::XWindowShot>(display.display());
    ASSERT_TRUE(window->wait_for_window(kViewerTitle, 120'000)) << viewer->err();
    test::take_window_away(GetParam(), window, display);
    EXPECT_TRUE(host->wait_for_err(kViewerLeft, kPatience)) << host->err();
    expect_ends(*viewer);
}

INSTANTIATE_TEST_SUITE_P(EveryLoss, LostWindow,
                         ::testing::Values(test::WindowLoss::Destroyed,
                                           test::WindowLoss::ClientKilled,
                                           test::WindowLoss::ServerEnded),
                         [](const ::testing::TestParamInfo<test::WindowLoss>& param_info) {
                             return test::window_loss_name(param_info.param);
                         });

using LostDisplay = Programs<ui::fixture::MainWindow>;

// The windowed program's X server ends under it: its viewer reads the host's close.
TEST_F(LostDisplay, TheWindowedProgramsViewerReadsTheHostsClose) {
    auto display = std::make_unique<test::Xvfb>(1280, 720);
    ASSERT_TRUE(display->ok());
    auto program = start_windowed_host({{"DISPLAY", display->display()}});
    test::TempDir viewer_home;
    auto viewer = connect_viewer(viewer_home, kPermanentPassword);
    display.reset();
    EXPECT_TRUE(viewer->wait_for_err(kHostEnded, kPatience)) << viewer->err();
    expect_ends(*program);
}

using TrayExit = Programs<ui::fixture::MainWindowWithTray>;

// "Выход" is how a tray user quits (the window's close button only hides it): the viewer reads
// the host's close, not a time-out, and the program ends with success.
TEST_F(TrayExit, TheViewerReadsTheHostsCloseAndTheProgramEndsWithSuccess) {
    auto program = start_windowed_host({{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
    const std::string item = tray_item();
    ASSERT_FALSE(item.empty()) << program->err();
    test::TempDir viewer_home;
    auto viewer = connect_viewer(viewer_home, kPermanentPassword);
    ASSERT_TRUE(area_->click_menu(item, menu_id(item, "Выход")));
    EXPECT_TRUE(viewer->wait_for_err(kHostEnded, kPatience)) << viewer->err();
    EXPECT_EQ(program->wait_exit(kPatience), std::optional<int>(0)) << program->err();
}

}  // namespace
}  // namespace quorvane
