// The main window's side of a viewer session: the child's arguments, its report lines, the
// saved computers and remembered password after "connected", and the state it leaves.
#include "desktop/ui/session_launch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/config.h"
#include "desktop/ui/main_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::ui {
namespace {

// Each test starts with an empty settings file path in a temporary folder of its own. Tests change
// a Config in memory through the launch functions, then read the file back with saved() to check
// that the change also reached the disk.
class SessionLaunch : public ::testing::Test {
  protected:
    SessionLaunch() {
        settings_.path = home_.path() / "quorvane" / config::kConfigFileName;
        std::filesystem::create_directories(settings_.path.parent_path());
    }

    // Loads from disk on every call, so it shows what was written rather than what settings_
    // holds. A failed load marks the test as failed but still returns a default Config, because a
    // value-returning function cannot use the ASSERT macros.
    config::Config saved() const {
        auto loaded = config::load_config(settings_.path);
        EXPECT_TRUE(loaded) << loaded.error().full();
        return loaded ? *loaded : config::Config{};
    }

    // Must stay declared before config_home_, whose initialiser reads its path. Members are
    // destroyed in reverse, so the folder also outlives the environment override.
    test::TempDir home_;
    // Sealing keys go to this test's folder.
    test::ScopedEnv config_home_{"XDG_CONFIG_HOME", home_.path().string()};
    config::Config settings_;
};

TEST_F(SessionLaunch, ArgumentsCarryTheTrimmedTargetAndNeverThePassword) {
    // Only the outer blanks of the target go: the spaces inside the ID and those around the server
    // name reach the child as typed.
    EXPECT_EQ(session_arguments("  123 456 789 ", " srv ", "720"),
              (std::vector<std::string>{"session", "123 456 789", "--server", " srv ", "--quality",
                                        "720"}));
}

TEST_F(SessionLaunch, OnlyTabbedReportsCount) {
    using Kind = SessionReport::Kind;
    // The tab decides, not the word: "connected" plus a tab with nothing after it is still
    // Connected, while a bare "error" is Other. Other carries no text.
    const struct {
        std::string line;
        Kind kind;
        std::string text;
    } cases[] = {
        {"connected\tOffice напрямую", Kind::Connected, "Office напрямую"},
        {"connected\t", Kind::Connected, ""},
        {"error\tНеверный пароль", Kind::Error, "Неверный пароль"},
        {"connected Office", Kind::Other, ""},
        {"errorNeверный", Kind::Other, ""},
        {"error", Kind::Other, ""},
        {"", Kind::Other, ""},
    };
    for (const auto& c : cases) {
        const SessionReport report = parse_session_report(c.line);
        EXPECT_EQ(report.kind, c.kind) << c.line;
        EXPECT_EQ(report.text, c.text) << c.line;
    }
}

TEST_F(SessionLaunch, ConnectedReportNamesTheComputerWithoutItsRoute) {
    // The route is cut from the end, so of two "через" parts only the last goes. When nothing is
    // left of the name, the address stands in for it. Nine digits are grouped in threes, and a tab
    // inside a name becomes a space.
    const struct {
        std::string target;
        std::string text;
        std::string address;
        std::string name;
    } cases[] = {
        {" 123 456 789 ", "Office напрямую", "123 456 789", "Office"},
        {"123456789", "Office через 10.1.2.3:26660", "123 456 789", "Office"},
        {"10.0.0.5", "Server через a через 1.2.3.4:5", "10.0.0.5", "Server через a"},
        {"123456789", " напрямую", "123 456 789", "123 456 789"},
        {"10.0.0.5", "Tab\tname напрямую", "10.0.0.5", "Tab name"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps earlier rows out of the list. The copy has the same
        // path, so each row writes over the same file.
        config::Config settings = settings_;
        record_connected_session(settings, {c.target, "srv", "", false}, c.text, 42);
        ASSERT_FALSE(settings.devices.empty()) << c.target;
        EXPECT_EQ(settings.devices.front().address, c.address) << c.text;
        EXPECT_EQ(settings.devices.front().name, c.name) << c.text;
        EXPECT_EQ(settings.devices.front().last_connected, 42u);
        EXPECT_EQ(saved().devices.front(), settings.devices.front());
    }
}

TEST_F(SessionLaunch, TheListKeepsTwelveNewestFirstAndFavouritesStay) {
    // Addresses end in 0 to 11, with number 5 the only favourite.
    for (int i = 0; i < 12; ++i) {
        settings_.devices.push_back({"10.0.0." + std::to_string(i), "pc", 1, i == 5});
    }
    record_connected_session(settings_, {"10.0.0.99", "srv", "", false}, "New напрямую", 2);
    ASSERT_EQ(settings_.devices.size(), 12u);
    EXPECT_EQ(settings_.devices.front().address, "10.0.0.99");
    EXPECT_EQ(settings_.devices.back().address, "10.0.0.10");

    // A known address moves to the front with its new name and time instead of being added again,
    // so nobody is dropped. Its favourite mark is carried over from the old entry, as a launched
    // session has none to give.
    record_connected_session(settings_, {"10.0.0.5", "srv", "", false}, "Five напрямую", 3);
    ASSERT_EQ(settings_.devices.size(), 12u);
    EXPECT_EQ(settings_.devices.front(), (config::SavedComputer{"10.0.0.5", "Five", 3, true}));
    EXPECT_EQ(std::count_if(settings_.devices.begin(), settings_.devices.end(),
                            [](const auto& d) { return d.address == "10.0.0.5"; }),
              1);
}

TEST_F(SessionLaunch, ThePasswordIsRememberedOnlyWhenAskedAndNotEmpty) {
    record_connected_session(settings_, {"10.0.0.5", "srv", "secret", true}, "PC напрямую", 1);
    EXPECT_EQ(config::load_credential(saved(), "srv", "10.0.0.5"), "secret");

    for (const LaunchedSession& forget : {LaunchedSession{"10.0.0.5", "srv", "secret", false},
                                          LaunchedSession{"10.0.0.5", "srv", "", true}}) {
        // Stored anew in each round; otherwise the second round would find nothing to forget and
        // pass for the wrong reason. Both cases must erase a password kept earlier, not merely
        // skip saving.
        record_connected_session(settings_, {"10.0.0.5", "srv", "secret", true}, "PC напрямую", 1);
        record_connected_session(settings_, forget, "PC напрямую", 1);
        EXPECT_EQ(config::load_credential(saved(), "srv", "10.0.0.5"), std::nullopt);
    }
}

TEST_F(SessionLaunch, TheEndOfTheChildDecidesTheState) {
    using State = SessionLaunchState;
    const struct {
        std::optional<std::string> error;
        // Three outcomes in one value: an exit code, an empty optional for a child ended by a
        // signal, or a failed wait. The child's own error text wins even over exit code 0, and a
        // failed wait without such text gives Idle.
        Result<std::optional<int>> exit;
        State state;
    } cases[] = {
        {"Неверный пароль", std::optional<int>(0), session_launch::Failed{"Неверный пароль"}},
        {std::nullopt, std::optional<int>(0), session_launch::Idle{}},
        {std::nullopt, std::optional<int>(1),
         session_launch::Failed{"сеанс завершился с ошибкой (exit code: 1)"}},
        {std::nullopt, fail("wait failed"), session_launch::Idle{}},
        {std::nullopt, std::optional<int>(),
         session_launch::Failed{"сеанс завершился с ошибкой (прерван сигналом)"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ended_session_state(c.error, c.exit), c.state);
    }
}

TEST_F(SessionLaunch, ATargetThatIsNeitherIdNorAddressStartsNothing) {
    MainApp app;
    app.config = std::make_shared<config::SharedConfig>(settings_);
    app.target_text = " abc ";
    app.password_text = "secret";
    // The refusal is set before the call returns, so the state can be read at once. The message
    // quotes the target without its outer blanks.
    launch_session(app);
    EXPECT_EQ(
        *app.session->lock(),
        SessionLaunchState(session_launch::Failed{"«abc» — это не ID (9 цифр) и не IP-адрес"}));
}

}  // namespace
}  // namespace quorvane::ui
