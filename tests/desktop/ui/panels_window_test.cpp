// The computers tab, the update box and the wake settings window drawn by the real window
// shell on Xvfb, driven through XTest; screenshots go to the build folder's "screenshots".
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "desktop/thumbnails/thumbnail_store.h"
#include "desktop/ui/central_panel.h"
#include "desktop/ui/update_tasks.h"
#include "desktop/ui/wake_panel.h"
#include "net/servers.h"
#include "panel_window.h"
#include "support/net/local_release_site.h"
#include "support/net/release_fixture.h"

namespace quorvane::ui {
namespace {

using fixture::PanelWindow;
using net::rendezvous::PresenceState;

// Key codes handed straight to XUserInput::tap(), where type() would look them up from characters.
constexpr uint8_t kBackSpace = 22;
constexpr uint8_t kEnd = 115;

uint64_t unix_now() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

std::vector<std::string> saved_addresses(MainApp& app) {
    std::vector<std::string> out;
    for (const auto& entry : app.config->lock()->devices) {
        out.push_back(entry.address);
    }
    return out;
}

// A picture with something to see in it: a diagonal gradient.
viewer::ThumbnailFrame gradient(uint32_t width, uint32_t height) {
    viewer::ThumbnailFrame frame{{}, width, height};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Four bytes a pixel, row by row. Red grows to the right and green downwards: with a
            // width of 480, x = 240 gives 127 and the last column, 479, gives 254, so the values
            // fit a byte.
            frame.rgba.insert(frame.rgba.end(), {static_cast<uint8_t>(x * 255 / width),
                                                 static_cast<uint8_t>(y * 255 / height), 160, 255});
        }
    }
    return frame;
}

// Gives each test its own window on the computers tab, with four saved computers, their
// credentials and one thumbnail. gtest builds the fixture anew for every test, so the data folder
// starts fresh. Tests rely on the order of the devices: index 3 is "555 444 333", and index 1 is
// the one favourite.
class ComputersTabWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp() also keeps the test body from running, so the bodies need no check
        // of their own.
        if (!window_.started()) {
            GTEST_SKIP() << "no window on Xvfb";
        }
        const uint64_t now = unix_now();
        // The thumbnail's path is made from the ID without spaces, while the settings and widget
        // names use "123 456 789". The server is the one the window's app has in `server_text`.
        thumbnail_ = thumbnails::thumbnail_path(window_.data_folder(), kServer, "123456789");
        ASSERT_TRUE(thumbnails::save_thumbnail(gradient(480, 270), thumbnail_));
        window_.on_gui([now](MainApp& app) {
            auto settings = app.config->lock();
            settings->devices = {
                {"123 456 789", "Главный офис", now - 120, false},
                {"987 654 321", "Дача", now - 3 * 86400, true},
                {"10.0.0.5:26660", "Ноутбук бухгалтерии на втором этаже у окна", now - 7200, false},
                {"555 444 333", "Сервер", now - 30, false},
            };
            // Keys are server, tab, address. "123 456 789" stands under two servers, which lets
            // the removal test check that both entries go.
            settings->credentials = {{"192.0.2.11\t123 456 789", {1, 2}},
                                     {"203.0.113.7\t123 456 789", {3, 4}},
                                     {"203.0.113.7\t987 654 321", {5, 6}}};
        });
        ASSERT_TRUE(window_.wait_for_item("card:555 444 333"));
        // After the tab offered its computers to the monitor, as the monitor would report.
        window_.on_gui([](MainApp& app) {
            auto states = app.presence->lock();
            (*states)["123 456 789"] = {PresenceState::kOnline, true, 42};
            (*states)["987 654 321"] = {PresenceState::kOffline, false, 0};
            (*states)["10.0.0.5:26660"] = {PresenceState::kOnline, false, 7};
        });
    }

    static constexpr const char* kServer = "203.0.113.7";
    PanelWindow window_{[](MainApp& app) { central_panel(app); }};
    std::filesystem::path thumbnail_;
};

TEST_F(ComputersTabWindow, CardsAndListShowTheSavedComputers) {
    // The picture may arrive some frames after its card, so the screenshot waits for it.
    // contains() goes first because operator[] would add an empty entry for a path not loaded yet.
    ASSERT_TRUE(window_.wait_until([this](MainApp& app) {
        return app.textures.contains(thumbnail_.string()) &&
               app.textures[thumbnail_.string()].picture != nullptr;
    }));
    const auto cards = window_.screenshot("computers_cards");
    std::cout << "screenshot: " << cards.string() << "\n";

    // The favourite comes first.
    const auto favourite = window_.wait_for_item("card:987 654 321");
    const auto other = window_.wait_for_item("card:123 456 789");
    ASSERT_TRUE(favourite && other);
    EXPECT_LT(favourite->left, other->left);

    window_.on_gui([](MainApp& app) { app.list_view = true; });
    ASSERT_TRUE(window_.wait_for_item("card:555 444 333"));
    const auto list = window_.screenshot("computers_list");
    std::cout << "screenshot: " << list.string() << "\n";
    // Looked up again after the switch: wait_for_item() lets a whole frame pass, so these are
    // positions in the list and not those of the cards.
    const auto first = window_.wait_for_item("card:987 654 321");
    const auto second = window_.wait_for_item("card:123 456 789");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->left, second->left);  // one column
    EXPECT_LT(first->top, second->top);
}

TEST_F(ComputersTabWindow, TheStarMakesAFavouriteAndTheSearchFilters) {
    ASSERT_TRUE(window_.click("star:555 444 333"));
    ASSERT_TRUE(
        window_.wait_until([](MainApp& app) { return app.config->lock()->devices[3].favourite; }));
    // Saved to the file, and first among the favourites' saved order is kept.
    EXPECT_TRUE(config::load_config(window_.data_folder() / "quorvane.conf")->devices[3].favourite);

    ASSERT_TRUE(window_.click("search"));
    // "444 3" spans a space inside "555 444 333" and occurs in none of the other saved addresses
    // or names.
    window_.type("444 3");
    ASSERT_TRUE(window_.wait_until([](MainApp& app) { return app.search_text == "444 3"; }));
    EXPECT_TRUE(window_.wait_for_item("card:555 444 333"));
    // Absence is shown by letting the wait run out, so the limit is cut from the default 60 s to
    // 300 ms.
    EXPECT_FALSE(window_.wait_for_item("card:123 456 789", std::chrono::milliseconds(300)));

    window_.click_at(5, 5);  // the field lets go of its text
    // Outer spaces and capitals must not matter: this has to find "Главный офис", by its name and
    // not its address.
    window_.on_gui([](MainApp& app) { app.search_text = "  ОФИС "; });
    EXPECT_TRUE(window_.wait_for_item("card:123 456 789"));
    EXPECT_FALSE(window_.wait_for_item("card:555 444 333", std::chrono::milliseconds(300)));

    // The search is emptied so that the favourites filter alone decides. Two computers are
    // favourites by now: the one from SetUp() and the one starred above.
    window_.on_gui([](MainApp& app) { app.search_text.clear(); });
    ASSERT_TRUE(window_.click("favourites"));
    EXPECT_TRUE(window_.wait_for_item("card:987 654 321"));
    EXPECT_FALSE(window_.wait_for_item("card:10.0.0.5:26660", std::chrono::milliseconds(300)));
    // "Избранное" switched on looks pressed.
    std::cout << "screenshot: " << window_.screenshot("computers_favourites_only").string() << "\n";
}

// Removal has to reach the devices in memory, the credentials, the thumbnail file and the saved
// settings. The click may take effect some frames later, so the test first waits for four devices
// to become three.
TEST_F(ComputersTabWindow, RemovingAComputerTakesItsPasswordsAndThumbnail) {
    ASSERT_TRUE(window_.click("menu:123 456 789"));
    ASSERT_TRUE(window_.click("menu-item:Удалить из недавних"));
    ASSERT_TRUE(
        window_.wait_until([](MainApp& app) { return app.config->lock()->devices.size() == 3; }));
    window_.on_gui([](MainApp& app) {
        EXPECT_EQ(saved_addresses(app),
                  (std::vector<std::string>{"987 654 321", "10.0.0.5:26660", "555 444 333"}));
        const auto& credentials = app.config->lock()->credentials;
        // Three entries become one: those of "123 456 789" under both servers are gone, and the
        // other computer's stays. A failing ASSERT here leaves the lambda, not the test.
        ASSERT_EQ(credentials.size(), 1u);
        EXPECT_TRUE(credentials.contains("203.0.113.7\t987 654 321"));
    });
    EXPECT_FALSE(std::filesystem::exists(thumbnail_));
    EXPECT_FALSE(window_.wait_for_item("card:123 456 789", std::chrono::milliseconds(300)));
    EXPECT_EQ(config::load_config(window_.data_folder() / "quorvane.conf")->devices.size(), 3u);
}

// A click on the card selects it; one on its menu button only opens the menu.
TEST_F(ComputersTabWindow, AClickSelectsACardButOpeningItsMenuDoesNot) {
    ASSERT_TRUE(window_.click("card:555 444 333"));
    ASSERT_TRUE(window_.wait_until([](MainApp& app) { return app.target_text == "555 444 333"; }));
    ASSERT_TRUE(window_.click("menu:123 456 789"));
    ASSERT_TRUE(window_.wait_for_item("menu-item:Подключиться"));
    window_.on_gui([](MainApp& app) {
        // A menu click that also reached the card would have put "123 456 789" here.
        EXPECT_EQ(app.target_text, "555 444 333");
        EXPECT_TRUE(app.password_text.empty());
    });
}

// Against our own release host and against OpenSSL as web servers run it.
class UpdateBoxHosts : public ::testing::TestWithParam<net::test::ReleaseHostKind> {};

// Asks the release host once, as the window's own check does some time after its start.
void start_update_check(PanelWindow& window) {
    window.on_gui([](MainApp& app) {
        // Detached, so this returns before the check has finished; callers wait for `app.update`
        // to change, and a failed check shows there too.
        app.runtime
            ->spawn(update_check_once(app.update, app.repaint, app.config, app.announced_version))
            .detach();
    });
}

INSTANTIATE_TEST_SUITE_P(Hosts, UpdateBoxHosts,
                         ::testing::Values(net::test::ReleaseHostKind::kGnuTls,
                                           net::test::ReleaseHostKind::kOpenSslTls13,
                                           net::test::ReleaseHostKind::kOpenSslTls12));

// Tests the update in two halves. The window checks, offers and downloads, driven by clicks; then
// restart_into_update() is called directly with the downloaded file, on a state and runtime of its
// own, so that the test process is neither replaced nor ended.
TEST_P(UpdateBoxHosts, DownloadsFromTheReleaseHostAndTheRestartStartsTheNewBuild) {
    quorvane::test::TempDir home;
    const auto marker = home.path() / "started-with";
    // The new build is a shell script that writes its arguments to the marker file, which shows
    // both that it was started and with what.
    const std::string build = "#!/bin/sh\necho \"$@\" > " + marker.string() + "\n";
    net::test::LocalReleaseSite release("0.2.45", "quorvane-0.2.45", build, GetParam());
    // Both variables are set before the window is made and, being declared earlier, outlive it, so
    // its tasks find them from start to end.
    quorvane::test::ScopedEnv site("QUORVANE_UPDATE_SITE",
                                   release.write_site_file(home.path()).string());
    quorvane::test::ScopedEnv cache("XDG_CACHE_HOME", (home.path() / "cache").string());

    PanelWindow window([](MainApp& app) { central_panel(app); });
    if (!window.started()) {
        GTEST_SKIP() << "no window on Xvfb";
    }
    start_update_check(window);
    ASSERT_TRUE(window.wait_until([](MainApp& app) {
        return std::holds_alternative<update_state::Available>(*app.update->lock());
    }));
    window.on_gui([](MainApp& app) { app.update_notes_open = true; });
    std::cout << "screenshot: " << window.screenshot("update_box").string() << "\n";

    ASSERT_TRUE(window.click("update:Обновить"));
    ASSERT_TRUE(window.wait_until([](MainApp& app) {
        return std::holds_alternative<update_state::Ready>(*app.update->lock());
    }));
    std::filesystem::path downloaded;
    ReleaseInfo offered;
    window.on_gui([&](MainApp& app) {
        const auto ready = std::get<update_state::Ready>(*app.update->lock());
        downloaded = ready.path;
        offered = ready.release;
    });
    EXPECT_EQ(downloaded, home.path() / "cache" / "quorvane" / "update" / "quorvane-0.2.45");
    EXPECT_EQ(release.build_requests(), 1u);
    ASSERT_TRUE(window.wait_for_item("update:Перезапустить и обновить"));
    std::cout << "screenshot: " << window.screenshot("update_ready").string() << "\n";

    // The restart with the real checks, files and process start, into a copy of a program
    // that is not this test; only the end of this process is left out.
    const auto program = home.path() / "bin" / "quorvane";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "old program\n";
    // Starts from the real services and replaces those that concern this process: the program's
    // path, its arguments and ID, the tray icon and the exit.
    UpdateServices services = *system_update_services();
    services.running_program = [program] { return Result<std::filesystem::path>(program); };
    // The old arguments already hold a --wait-pid pair. The last check expects the program name to
    // be dropped and 1234 to give way to the ID from `own_pid`, 4321, so that repeated restarts do
    // not pile up pairs.
    services.own_arguments = [program] {
        return Result<std::vector<std::string>>(
            std::vector<std::string>{program.string(), "--tray", "--wait-pid", "1234"});
    };
    services.own_pid = [] { return 4321u; };
    services.remove_tray_icon = [] {};
    std::optional<int> exit_code;
    services.exit_process = [&exit_code](int code) { exit_code = code; };
    auto update = std::make_shared<Guarded<UpdateState>>(update_state::Ready{offered, downloaded});
    Runtime runtime{RuntimeFlavor::MultiThread};
    ASSERT_TRUE(runtime.block_on(restart_into_update(
        offered, downloaded, update, [] {}, std::make_shared<UpdateServices>(services))));
    // The message after << is evaluated only when the check fails, so std::get does not throw on a
    // state other than Failed after a successful restart.
    EXPECT_EQ(exit_code, 0) << std::get<update_state::Failed>(*update->lock()).text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string started_with;
    // The script runs as a separate process, so the marker may be missing or still empty. Either
    // way getline() leaves the string empty and the loop tries again until the deadline.
    while (started_with.empty() && std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(marker);
        std::getline(file, started_with);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(started_with, "--tray --wait-pid 4321");
}

// "Перезапустить и обновить" against a release host that answers the signed list a byte every
// 5 s, with its exchange limited to 3 s: the window goes on drawing while the check runs (a tab
// click shows), the check ends with the words of a failed update and this program goes on; a
// close asked while a check runs ends the window. (The release site goes before the window:
// a window frozen by the check would wait for it.)
TEST(UpdateBoxWindow, ARestartBehindATricklingReleaseHostLeavesTheWindowDrawingAndClosable) {
    // Longer than the 3 s allowed for the exchange, so a check that runs into its limit fits in,
    // yet well below the default wait of 60 s.
    constexpr auto kPatience = std::chrono::seconds(15);
    quorvane::test::TempDir home;
    // Optional, so that it can be declared before the release site, and thus be destroyed after
    // it, yet be created once the environment is set.
    std::optional<PanelWindow> window;
    net::test::LocalReleaseSite release("0.2.45", "quorvane-0.2.45", "#!/bin/sh\n");
    release.trickle_list(std::chrono::seconds(5));
    quorvane::test::ScopedEnv site(
        "QUORVANE_UPDATE_SITE",
        release.write_site_file(home.path(), std::chrono::seconds(3)).string());
    quorvane::test::ScopedEnv cache("XDG_CACHE_HOME", (home.path() / "cache").string());
    // The test clicks the main window's tabs, so the whole of it is drawn. It stays blank until
    // with_online_host() has set the host.
    window.emplace(fixture::whole_main_window, 1100, 660, PanelWindow::Around::Nothing);
    if (!fixture::with_online_host(*window)) {
        GTEST_SKIP() << "no window on Xvfb";
    }
    // Waits for the downloaded build, then clicks the restart, which begins the check. Used twice:
    // for the check left to fail and for the one during which the window is closed.
    const auto download = [&] {
        ASSERT_TRUE(window->wait_until([](MainApp& app) {
            return std::holds_alternative<update_state::Ready>(*app.update->lock());
        }));
        ASSERT_TRUE(window->click("update:Перезапустить и обновить"));
    };
    start_update_check(*window);
    ASSERT_TRUE(window->click("update:Обновить"));
    download();
    ASSERT_TRUE(window->click("tab:Настройки"));
    bool checking = false;
    // Both values are read in the same frame, and those of the last round stand. `checking` left
    // true means the tab had changed before the check failed; a window held up by the check could
    // not have answered the click first.
    ASSERT_TRUE(window->wait_until(
        [&checking](MainApp& app) {
            checking = !std::holds_alternative<update_state::Failed>(*app.update->lock());
            return app.settings_selected;
        },
        kPatience));
    EXPECT_TRUE(checking);
    std::cout << "screenshot: " << window->screenshot("update_verifying").string() << "\n";
    std::string shown;
    ASSERT_TRUE(window->wait_until([&shown](MainApp& app) {
        const auto* failed = std::get_if<update_state::Failed>(&*app.update->lock());
        if (failed != nullptr && failed->release) {
            shown = failed->text;
        }
        return !shown.empty();
    }));
    // The "3 с" in this text is the limit given to write_site_file() above, so the two have to
    // change together.
    EXPECT_EQ(shown,
              "Сервер релизов не отдал подписанный список версий за 3 с — не ставим. Попробуйте "
              "ещё раз");

    window->on_gui([](MainApp& app) { app.settings_selected = false; });
    ASSERT_TRUE(window->click("update:Повторить"));
    download();
    // Sent right after the restart click, while the slow list can still hold the check for up to 3
    // s; the window has to end all the same.
    window->request_close();
    EXPECT_TRUE(window->ended_within(kPatience));
}

// The box draws the catalogue's title as the peer text it became when it came in.
TEST(UpdateBoxWindow, TheCataloguesTitleIsShownCleaned) {
    quorvane::test::TempDir home;
    net::test::LocalReleaseSite release("0.2.45", "quorvane-0.2.45", "#!/bin/sh\n");
    release.set_title(net::test::hostile_title());
    quorvane::test::ScopedEnv site("QUORVANE_UPDATE_SITE",
                                   release.write_site_file(home.path()).string());
    PanelWindow window([](MainApp& app) { central_panel(app); });
    if (!window.started()) {
        GTEST_SKIP() << "no window on Xvfb";
    }
    start_update_check(window);
    // Once this button is drawn the release is on offer, so the std::get below finds Available and
    // does not throw.
    ASSERT_TRUE(window.wait_for_item("update:Обновить"));
    window.on_gui([](MainApp& app) {
        const auto offer = std::get<update_state::Available>(*app.update->lock());
        EXPECT_EQ(offer.release.title, net::test::cleaned_hostile_title());
    });
    std::cout << "screenshot: " << window.screenshot("update_box_hostile_title").string() << "\n";
}

// The manual check (what "Проверить обновление" starts) against a hostile catalogue: the
// failure the window shows holds the catalogue's words only as a peer text.
TEST(UpdateBoxWindow, AManualCheckShowsAHostileCataloguesWordsCleaned) {
    quorvane::test::TempDir home;
    net::test::LocalReleaseSite release("0.2.45", "quorvane-0.2.45", "#!/bin/sh\n");
    quorvane::test::ScopedEnv site("QUORVANE_UPDATE_SITE",
                                   release.write_site_file(home.path()).string());
    PanelWindow window([](MainApp& app) { central_panel(app); });
    if (!window.started()) {
        GTEST_SKIP() << "no window on Xvfb";
    }
    auto answers = net::test::hostile_status_answers();
    // These bodies arrive in an OK answer, so the failure has to come from reading the body; the
    // expected text is the part of the message before the details.
    for (const auto& body : net::test::hostile_json_bodies()) {
        answers.push_back({"JSON: " + body.name, net::test::http_ok(body.raw),
                           "каталог отдал не список версий: "});
    }
    for (const auto& answer : answers) {
        release.set_catalogue_answer(answer.raw);
        // Back to Idle, or the failure left by the previous answer would end the wait below before
        // the new check had run.
        window.on_gui([](MainApp& app) { *app.update->lock() = update_state::Idle{}; });
        start_update_check(window);
        std::string shown;
        ASSERT_TRUE(window.wait_until([&shown](MainApp& app) {
            const auto* failed = std::get_if<update_state::Failed>(&*app.update->lock());
            if (failed != nullptr) {
                shown = failed->text;
            }
            return failed != nullptr;
        })) << answer.name;
        EXPECT_NE(shown.find(answer.error), std::string::npos) << answer.name << ": " << shown;
        EXPECT_EQ(net::test::peer_text_fault(shown), "") << answer.name;
    }
}

// A download that failed is tried again with "Повторить"; the "×" of an offered release hides
// that version, in the saved settings too.
TEST(UpdateBoxWindow, RetryDownloadsAgainAndTheCrossHidesTheVersion) {
    quorvane::test::TempDir home;
    net::test::LocalReleaseSite release("0.2.45", "quorvane-0.2.45", "#!/bin/sh\n");
    release.set_build_answer("HTTP/1.1 404 Not Found\r\n\r\n");
    quorvane::test::ScopedEnv site("QUORVANE_UPDATE_SITE",
                                   release.write_site_file(home.path()).string());
    quorvane::test::ScopedEnv cache("XDG_CACHE_HOME", (home.path() / "cache").string());

    PanelWindow window([](MainApp& app) { central_panel(app); });
    if (!window.started()) {
        GTEST_SKIP() << "no window on Xvfb";
    }
    start_update_check(window);
    ASSERT_TRUE(window.click("update:Обновить"));
    ASSERT_TRUE(window.wait_until([](MainApp& app) {
        return std::holds_alternative<update_state::Failed>(*app.update->lock());
    }));
    std::cout << "screenshot: " << window.screenshot("update_failed").string() << "\n";

    release.set_build_answer("");
    ASSERT_TRUE(window.click("update:Повторить"));
    ASSERT_TRUE(window.wait_until([](MainApp& app) {
        return std::holds_alternative<update_state::Ready>(*app.update->lock());
    }));
    // One request was met by the 404 and one came from the retry, so the button really asked the
    // host again.
    EXPECT_EQ(release.build_requests(), 2u);

    // Offered again (as a later check would), then hidden.
    window.on_gui([](MainApp& app) {
        // The release is copied from Ready into a new Available before the assignment replaces the
        // state it came from.
        auto update = app.update->lock();
        *update = update_state::Available{std::get<update_state::Ready>(*update).release, false};
    });
    ASSERT_TRUE(window.click("update:×"));
    ASSERT_TRUE(window.wait_until([](MainApp& app) {
        return std::holds_alternative<update_state::Idle>(*app.update->lock());
    }));
    window.on_gui([](MainApp& app) { EXPECT_EQ(app.config->lock()->update_dismissed, "0.2.45"); });
    EXPECT_EQ(config::load_config(window.data_folder() / "quorvane.conf")->update_dismissed,
              "0.2.45");
    EXPECT_FALSE(window.wait_for_item("update:Обновить", std::chrono::milliseconds(300)));
}

// Opens the wake settings for one computer whose profile is already on disk: the store is written
// first, and only then are the target and `settings_open` set. The panel is given the app's server
// and target, the same pair that the profile's key is made from.
class WakeSettingsWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!window_.started()) {
            GTEST_SKIP() << "no window on Xvfb";
        }
        auto store = net::wol::open_wake_store(window_.data_folder());
        // A reference into `store`, so the assignments below change what save_wake_store() writes.
        auto& profile =
            net::wol::wake_profile_entry(store, net::computer_key("203.0.113.7", "123 456 789"));
        profile.adapters = {{"Intel Ethernet I219-V", "10:22:33:44:55:66", true, true},
                            {"Wi-Fi 6 AX201", "10:22:33:44:55:77", false, false}};
        profile.mac = "10:22:33:44:55:66";
        profile.destination = "192.168.1.255:9";
        ASSERT_TRUE(net::wol::save_wake_store(store));
        window_.on_gui([](MainApp& app) {
            app.target_text = "123 456 789";
            app.wake.settings_open = true;
        });
        ASSERT_TRUE(window_.wait_for_item("wake:Сохранить"));
    }

    // The file's raw content, so comparing before and after notices a save that changed it; empty
    // when there is no file to open.
    std::string wake_file() {
        std::ifstream file(window_.data_folder() / "wake.json");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    PanelWindow window_{
        [](MainApp& app) { show_wake_panel(app, app.server_text, app.target_text); }};
};

TEST_F(WakeSettingsWindow, ABadMacShowsItsTextAndSavesNothing) {
    ASSERT_TRUE(window_.click("wake:adapters"));
    ASSERT_TRUE(window_.wait_for_item("wake:mac"));
    std::cout << "screenshot: " << window_.screenshot("wake_settings").string() << "\n";
    // Taken after the panel and its adapters are open, so the comparison at the end covers just
    // the editing and the save.
    const std::string before = wake_file();

    ASSERT_TRUE(window_.click("wake:mac"));
    window_.on_gui([](MainApp&) {});
    // A second connection to the same display, whose name PanelWindow has put in DISPLAY; its own
    // input is private and takes text only.
    auto input = test::XUserInput::open(std::getenv("DISPLAY"));
    ASSERT_TRUE(input);
    input->tap(kEnd);
    // The stored address, "10:22:33:44:55:66", has 17 characters, so 20 backspaces from its end
    // empty the field with three to spare.
    for (int i = 0; i < 20; ++i) {
        input->tap(kBackSpace);
    }
    input->sync();
    // Twelve characters, as many as a MAC has without separators, so the length is right and only
    // the two z's are wrong.
    window_.type("1022334455zz");
    ASSERT_TRUE(window_.wait_until(
        [](MainApp& app) { return app.wake.profile.mac == "1022334455zz" && app.wake.edited; }));
    ASSERT_TRUE(window_.click("wake:Сохранить"));
    ASSERT_TRUE(window_.wait_until(
        [](MainApp& app) { return app.wake.status == "MAC содержит не шестнадцатеричные цифры"; }));
    // A refused save must leave the input marked as edited, and the file below as it was.
    window_.on_gui([](MainApp& app) { EXPECT_TRUE(app.wake.edited); });
    EXPECT_EQ(wake_file(), before);
    std::cout << "screenshot: " << window_.screenshot("wake_settings_bad_mac").string() << "\n";
}

}  // namespace
}  // namespace quorvane::ui
