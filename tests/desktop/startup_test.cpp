/*
 * Checks the decisions made from the command line alone: which process ids to wait for, whether to
 * tidy up, which service switch applies and which server is used. Each function gets a list of
 * arguments and is judged by its result.
 */
#include "desktop/startup.h"

#include <gtest/gtest.h>

#include "desktop/dispatcher.h"
#include "desktop/update_paths.h"

namespace quorvane::startup {
namespace {

TEST(Startup, WaitPidPairsAreRemoved) {
    struct Case {
        Arguments received;
        Arguments cleaned;
        std::vector<std::uint32_t> pids;
    };
    // The word after the switch goes with it even when it is no number, so "abc" or a second
    // "--wait-pid" vanishes without giving an id. "+7" reads as 7, while "-7" and 4294967296, one
    // past 32 bits, give none.
    const Case cases[] = {
        {{"--wait-pid", "4242", "--tray"}, {"--tray"}, {4242}},
        {{"--wait-pid", "abc"}, {}, {}},
        {{"version", "--wait-pid"}, {"version"}, {}},
        {{"--wait-pid", "+7", "host", "--wait-pid", "8"}, {"host"}, {7, 8}},
        {{"--wait-pid", "-7", "x"}, {"x"}, {}},
        {{"--wait-pid", "4294967296", "x"}, {"x"}, {}},
        {{"--wait-pid", "--wait-pid", "x"}, {"x"}, {}},
        {{"--Wait-pid", "1"}, {"--Wait-pid", "1"}, {}},
    };
    for (const auto& c : cases) {
        const auto cleaned = remove_wait_pids(c.received);
        EXPECT_EQ(cleaned.args, c.cleaned);
        EXPECT_EQ(cleaned.pids, c.pids);
    }
}

TEST(Startup, TidyUpRunsExceptForServiceRolesAndVersion) {
    for (const Arguments& args : std::vector<Arguments>{
             {}, {"--remove-service"}, {"host"}, {"connect"}, {"--tray"}, {"help"}}) {
        EXPECT_TRUE(tidy_up_wanted(args)) << (args.empty() ? "" : args[0]);
    }
    // Installing and updating stand here, yet "--remove-service" is in the list above and does
    // tidy up.
    for (const char* word : {"broker", "session", "service", "service-host", "version", "--version",
                             "--update-service", "--install-service", "--sync-service-update"}) {
        EXPECT_FALSE(tidy_up_wanted({word})) << word;
    }
    EXPECT_EQ(update::old_exe_path("/opt/quorvane/quorvane"), "/opt/quorvane/quorvane.old");
}

TEST(Dispatcher, ServiceSwitchWhereverItStandsInFixedOrder) {
    EXPECT_EQ(
        dispatch::service_switch({"connect", "987654321", "--password", "x", "--remove-service"}),
        "--remove-service");
    // The order of the arguments does not decide: install wins over remove, and below sync wins
    // over update, though each is written second.
    EXPECT_EQ(dispatch::service_switch({"--remove-service", "--install-service"}),
              "--install-service");
    EXPECT_EQ(dispatch::service_switch({"--uninstall-service"}), "--uninstall-service");
    EXPECT_EQ(dispatch::service_switch({"--update-service", "--sync-service-update"}),
              "--sync-service-update");
    EXPECT_EQ(dispatch::service_switch({"host", "--Remove-service"}), std::nullopt);
}

TEST(Dispatcher, EffectiveServer) {
    config::Config settings;
    settings.server = "own.example";
    // The first of two switches wins; one without a value falls back to the configured server.
    EXPECT_EQ(dispatch::effective_server({"--server", "a", "--server", "b"}, settings), "a");
    EXPECT_EQ(dispatch::effective_server({"host", "--server"}, settings), "own.example");
}

}  // namespace
}  // namespace quorvane::startup
