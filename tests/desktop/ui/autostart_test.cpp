// The XDG autostart entry that starts the program hidden in the tray.
#include "desktop/ui/autostart.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quorvane::ui {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, ExecQuotesTheProgramAsDesktopEntriesAsk) {
    const struct {
        std::string program;
        std::string exec;
    } cases[] = {
        {"/opt/quorvane/quorvane", R"("/opt/quorvane/quorvane" --tray)"},
        {"/home/a b/q", R"("/home/a b/q" --tray)"},
        {"/x/$HOME/`q`", R"("/x/\\$HOME/\\`q\\`" --tray)"},
        {"/x/\"q\"", R"("/x/\\"q\\"" --tray)"},
        {"/x/back\\slash", R"("/x/back\\\\slash" --tray)"},
        {"/x/100%", R"("/x/100%%" --tray)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autostart_exec(c.program), c.exec) << c.program;
    }
}

TEST(Autostart, OnWritesTheEntryAndOffRemovesIt) {
    test::TempDir home;
    const fs::path entry = home.path() / "autostart" / "quorvane.desktop";
    const fs::path program = "/opt/quorvane/quorvane";
    EXPECT_FALSE(autostart_enabled(entry, program));
    // Removing what is not there is no failure.
    EXPECT_TRUE(set_autostart(entry, program, false));

    ASSERT_TRUE(set_autostart(entry, program, true));
    EXPECT_TRUE(autostart_enabled(entry, program));
    EXPECT_FALSE(autostart_enabled(entry, "/usr/bin/quorvane"));
    // Linux file names and our options are case-sensitive: another case is another program.
    EXPECT_FALSE(autostart_enabled(entry, "/opt/Quorvane/quorvane"));
    std::ifstream file(entry);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\nExec=\"/opt/quorvane/quorvane\" --tray\n"), std::string::npos);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));

    // An entry the user hid in the session's settings does not start the program.
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(autostart_enabled(entry, program));

    ASSERT_TRUE(set_autostart(entry, program, false));
    EXPECT_FALSE(fs::exists(entry));
}

TEST(Autostart, AFolderThatCannotBeMadeGivesTheText) {
    test::TempDir home;
    std::ofstream(home.path() / "file") << "x";
    auto changed = set_autostart(home.path() / "file" / "quorvane.desktop", "/q", true);
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().full().starts_with("не удалось изменить автозапуск: "));
}

}  // namespace
}  // namespace quorvane::ui
