#include "desktop/tray/tray_service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop/tray/tray.h"
#include "desktop/tray/tray_text.h"
#include "os/systemd/status_icon_dbus.h"
#include "support/fixture_process.h"
#include "support/net/release_fixture.h"
#include "support/scoped_env.h"
#include "support/systemd/fake_notification_area.h"
#include "support/systemd/private_bus.h"

namespace quorvane::tray {
namespace {

using test::FakeNotificationArea;

std::string item_name(pid_t pid) {
    return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
}

std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// A private session bus with a notification area on it; no X display, so no viewer box.
class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok());
        session_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    }

    TrayHooks hooks(const std::string& single_copy = "io.quorvane.Quorvane.Test") {
        TrayHooks h;
        h.viewer_count = [] { return uint64_t{0}; };
        h.show_window = [this] { ++shown_; };
        h.exit_program = [this] { ++exits_; };
        h.single_copy_name = single_copy;
        return h;
    }

    test::PrivateBus bus_;
    std::optional<test::ScopedEnv> session_;
    test::ScopedEnv no_display_{"DISPLAY", std::nullopt};
    std::atomic<int> shown_{0};
    std::atomic<int> exits_{0};
};

TEST_F(TrayTest, IconRegistersWithItsPictureTooltipAndMenu) {
    FakeNotificationArea area(bus_.address(), true);
    ASSERT_TRUE(area.ok());
    Tray tray(hooks());
    ASSERT_TRUE(tray.start());
    EXPECT_TRUE(tray.icon_shown());

    const std::string item = item_name(::getpid());
    ASSERT_EQ(area.registered(), std::vector<std::string>{item});
    EXPECT_EQ(area.item_string(item, "Title"), "Quorvane");
    EXPECT_EQ(area.item_string(item, "Status"), "Active");
    EXPECT_EQ(area.item_tooltip(item), "Quorvane");

    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> argb;
    ASSERT_TRUE(area.item_pixmap(item, width, height, argb));
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    ASSERT_EQ(argb.size(), 4096u);
    // Big-endian ARGB of the drawn picture: a transparent corner, the top row's blue and
    // a white frame pixel.
    auto at = [&](int x, int y) {
        const size_t i = size_t(y * 32 + x) * 4;
        return std::vector<uint8_t>(argb.begin() + long(i), argb.begin() + long(i) + 4);
    };
    EXPECT_EQ(at(0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(at(15, 0), (std::vector<uint8_t>{255, 74, 140, 247}));
    EXPECT_EQ(at(7, 8), (std::vector<uint8_t>{255, 255, 255, 255}));

    const auto entries = area.menu(item);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, kOpenItem);
    EXPECT_EQ(entries[0].label, "Открыть Quorvane");
    EXPECT_EQ(entries[1].type, "separator");
    EXPECT_EQ(entries[2].id, kExitItem);
    EXPECT_EQ(entries[2].label, "Выход");
}

TEST_F(TrayTest, ClickOpenItemAndLaterCopyShowTheWindow) {
    FakeNotificationArea area(bus_.address(), true);
    ASSERT_TRUE(area.ok());
    Tray tray(hooks());
    ASSERT_TRUE(tray.start());
    const std::string item = item_name(::getpid());

    ASSERT_TRUE(area.activate(item));
    EXPECT_TRUE(area.wait_until([&] { return shown_ == 1; }));
    ASSERT_TRUE(area.click_menu(item, kOpenItem));
    EXPECT_TRUE(area.wait_until([&] { return shown_ == 2; }));
    // A separator or an unknown entry does nothing.
    area.click_menu(item, kSeparatorItem);
    area.click_menu(item, 77);
    ASSERT_TRUE(os::ask_status_owner_to_show("io.quorvane.Quorvane.Test"));
    EXPECT_TRUE(area.wait_until([&] { return shown_ == 3; }));
    EXPECT_EQ(shown_, 3);
    EXPECT_EQ(exits_, 0);
    // Nobody owns another session's name.
    EXPECT_FALSE(os::ask_status_owner_to_show("io.quorvane.Quorvane.Other"));
}

TEST_F(TrayTest, ExitItemRemovesTheIconBeforeEndingTheProgram) {
    FakeNotificationArea area(bus_.address(), true);
    ASSERT_TRUE(area.ok());
    Tray tray(hooks());
    ASSERT_TRUE(tray.start());
    const std::string item = item_name(::getpid());
    ASSERT_TRUE(area.name_has_owner(item));
    area.click_menu(item, kExitItem);
    ASSERT_TRUE(area.wait_until([&] { return exits_ == 1; }));
    EXPECT_FALSE(area.name_has_owner(item));
    EXPECT_FALSE(tray.icon_shown());
}

TEST_F(TrayTest, NoticesAndTooltipAreCutInUtf16Units) {
    FakeNotificationArea area(bus_.address(), true);
    ASSERT_TRUE(area.ok());
    Tray tray(hooks());
    // Two notices before the thread runs: only the second is shown.
    tray.show_notice("первое", "a");
    tray.show_notice("второе", "b");
    ASSERT_TRUE(tray.start());
    ASSERT_TRUE(area.wait_until([&] { return !area.notices().empty(); }));

    // 62 Cyrillic letters and an emoji (two units) make 64 units: the emoji goes whole.
    const std::string title = repeat("я", 62) + "😀";
    tray.show_notice(title, repeat("x", 300));
    ASSERT_TRUE(area.wait_until([&] { return area.notices().size() == 2; }));
    const auto notices = area.notices();
    EXPECT_EQ(notices[0].title, "второе");
    EXPECT_EQ(notices[0].text, "b");
    EXPECT_EQ(notices[0].app_name, "Quorvane");
    EXPECT_EQ(notices[1].title, repeat("я", 62));
    EXPECT_EQ(notices[1].text, repeat("x", 255));

    const std::string item = item_name(::getpid());
    const int signals = area.tooltip_signals();
    tray.set_tooltip(repeat("т", 200));
    ASSERT_TRUE(area.wait_until([&] { return area.tooltip_signals() == signals + 1; }));
    EXPECT_EQ(area.item_tooltip(item), repeat("т", 127));
    // The same text again sends nothing: the notice after it arrives with no second signal.
    tray.set_tooltip(repeat("т", 200));
    tray.show_notice("метка", "");
    ASSERT_TRUE(area.wait_until([&] { return area.notices().size() == 3; }));
    EXPECT_EQ(area.tooltip_signals(), signals + 1);
}

// The notification service may read a body as markup: a release title from the catalogue
// arrives as the text it is, cut first and escaped after.
TEST_F(TrayTest, NoticeBodiesAreEscapedForTheNotificationMarkup) {
    FakeNotificationArea area(bus_.address(), true);
    ASSERT_TRUE(area.ok());
    Tray tray(hooks());
    ASSERT_TRUE(tray.start());
    const std::string suffix = ". Откройте Quorvane и нажмите «Обновить».";
    tray.show_notice("Вышла версия 0.2.45", net::test::cleaned_hostile_title() + suffix);
    ASSERT_TRUE(area.wait_until([&] { return area.notices().size() == 1; }));
    tray.show_notice("метка", "<b>" + repeat("x", 300));
    ASSERT_TRUE(area.wait_until([&] { return area.notices().size() == 2; }));
    const auto notices = area.notices();
    EXPECT_EQ(notices[0].text,
              "]0;owned[2J&lt;a href='http://x.test/'&gt;Новаясборка&lt;/a&gt; "
              "&amp; " +
                  repeat("z", 146) + suffix);
    EXPECT_EQ(notices[1].text, "&lt;b&gt;" + repeat("x", 252));
}

TEST(TrayText, CutToUtf16Units) {
    struct Case {
        std::string text;
        size_t units;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"жжж", 2, "жж"},
        {"a😀b", 2, "a"},
        {"a😀b", 3, "a😀"},
        {"a\xFF"
         "b",
         2, "a\xEF\xBF\xBD"},  // a stray byte is one unit of U+FFFD
        {"", 3, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_to_utf16_units(c.text, c.units), c.expected) << c.text << " " << c.units;
    }
}

TEST_F(TrayTest, WithoutWatcherNoTrayButTheSingleCopyNameAnswers) {
    FakeNotificationArea area(bus_.address(), false);
    ASSERT_TRUE(area.ok());
    Tray tray(hooks());
    const auto started = tray.start();
    ASSERT_FALSE(started);
    // Our own words only: the bus's English reason stays out of what the user reads.
    EXPECT_EQ(started.error().full(),
              "не удалось добавить значок в трей: рабочий стол не показывает значки в трее");
    EXPECT_FALSE(tray.icon_shown());
    EXPECT_FALSE(area.name_has_owner(item_name(::getpid())));
    ASSERT_TRUE(os::ask_status_owner_to_show("io.quorvane.Quorvane.Test"));
    EXPECT_TRUE(area.wait_until([&] { return shown_ == 1; }));
}

TEST_F(TrayTest, NoSessionBusNoTray) {
    test::ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    Tray tray(hooks());
    const auto started = tray.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().full(),
              "не удалось добавить значок в трей: нет сеансовой шины D-Bus");
    EXPECT_FALSE(ask_running_copy_to_show());
}

// The child of the test below: the process-wide tray on the parent's bus, then nothing.
// Started as a fresh program, because a fork of this many-threaded test process may only
// call what is safe after fork, and starting the tray is not.
TEST(TrayChild, DISABLED_StartsTheProcessTrayAndWaits) {
    if (!start_tray() || !tray_window_exists()) {
        ::_exit(3);
    }
    for (;;) {
        ::pause();
    }
}

// The process-wide tray's "Выход" really ends the process with code 0, by the stop's limit
// when nothing in it ends it sooner; a child does it.
TEST_F(TrayTest, ProcessTrayExitEndsTheProcessWithZero) {
    FakeNotificationArea area(bus_.address(), true);
    ASSERT_TRUE(area.ok());
    test::FixtureCommand command;
    command.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                    "--gtest_also_run_disabled_tests",
                    "--gtest_filter=TrayChild.DISABLED_StartsTheProcessTrayAndWaits"};
    // The single-copy name is per display, so the second copy asks on the child's.
    test::ScopedEnv display("DISPLAY", ":tray-exit-test");
    command.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
    command.death_signal = SIGKILL;
    const pid_t child = test::start_fixture_process(command);
    ASSERT_GT(child, 0);
    const std::string item = item_name(child);
    const bool registered = area.wait_until([&] {
        const auto names = area.registered();
        return std::find(names.begin(), names.end(), item) != names.end();
    });
    // A second copy in the same session finds the first one.
    const bool found_copy = ask_running_copy_to_show();
    area.click_menu(item, kExitItem);
    auto status = test::wait_fixture_process(child, std::chrono::seconds(60));
    if (!status) {
        status = test::end_fixture_process(child, false, SIGKILL);
    }
    EXPECT_TRUE(registered);
    EXPECT_TRUE(found_copy);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_FALSE(area.name_has_owner(item));
}

}  // namespace
}  // namespace quorvane::tray
