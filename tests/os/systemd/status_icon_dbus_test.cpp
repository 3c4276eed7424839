#include "os/systemd/status_icon_dbus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/systemd/fake_notification_area.h"
#include "support/systemd/private_bus.h"

namespace quorvane::os {
namespace {

using namespace std::chrono_literals;
using test::FakeNotificationArea;

constexpr const char* kCopyName = "io.quorvane.Test.Copy";

// The icon on a private session bus, run by a thread of its own as the tray runs it.
class StatusIconTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok());
        session_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    }
    void TearDown() override {
        stop_ = true;
        if (icon_) {
            icon_->wake();
        }
        if (loop_.joinable()) {
            loop_.join();
        }
    }

    StatusIconOptions options() {
        StatusIconOptions o;
        o.id = "test";
        o.title = "Test";
        o.tooltip = "tip";
        // One opaque red pixel.
        o.size = 1;
        o.rgba = {255, 0, 0, 255};
        o.menu = {{1, "First"}, {5, ""}, {2, "Second"}};
        o.single_copy_name = kCopyName;
        o.on_activate = [this] { ++activated_; };
        o.on_menu_item = [this](int32_t id) { clicked_.push_back(id); };
        o.on_show_request = [this] { ++show_requests_; };
        return o;
    }

    Status open_and_run(StatusIconOptions o) {
        auto opened = open_status_icon(std::move(o));
        if (!opened) {
            return fail(opened.error());
        }
        icon_ = std::move(*opened);
        Status shown = icon_->show_icon();
        loop_ = std::thread([this] {
            while (!stop_) {
                (void)icon_->run_for(100ms, {});
            }
        });
        return shown;
    }

    std::string item() const {
        return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    }

    test::PrivateBus bus_;
    std::optional<test::ScopedEnv> session_;
    std::unique_ptr<StatusIcon> icon_;
    std::thread loop_;
    std::atomic<bool> stop_{false};
    std::atomic<int> activated_{0};
    std::atomic<int> show_requests_{0};
    // Written by the loop thread only.
    std::vector<int32_t> clicked_;
};

TEST_F(StatusIconTest, ServesItsPictureAsBigEndianArgbAndItsMenu) {
    FakeNotificationArea area(bus_.address(), true);
    ASSERT_TRUE(area.ok());
    ASSERT_TRUE(open_and_run(options()));
    ASSERT_EQ(area.registered(), std::vector<std::string>{item()});
    EXPECT_EQ(area.item_string(item(), "Id"), "test");
    EXPECT_EQ(area.item_tooltip(item()), "tip");
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> argb;
    ASSERT_TRUE(area.item_pixmap(item(), width, height, argb));
    EXPECT_EQ(width, 1);
    EXPECT_EQ(height, 1);
    EXPECT_EQ(argb, (std::vector<uint8_t>{255, 255, 0, 0}));

    const auto menu = area.menu(item());
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].label, "First");
    EXPECT_EQ(menu[1].id, 5);
    EXPECT_EQ(menu[1].type, "separator");
    EXPECT_EQ(menu[2].label, "Second");
}

TEST_F(StatusIconTest, ReportsClicksMenuItemsAndShowRequests) {
    FakeNotificationArea area(bus_.address(), true);
    ASSERT_TRUE(area.ok());
    ASSERT_TRUE(open_and_run(options()));
    ASSERT_TRUE(area.activate(item()));
    // A separator and an unknown id are no items; calls are answered in order, so the last
    // click arriving means the ones before it were handled.
    ASSERT_TRUE(area.click_menu(item(), 5));
    ASSERT_TRUE(area.click_menu(item(), 99));
    ASSERT_TRUE(area.click_menu(item(), 2));
    ASSERT_TRUE(ask_status_owner_to_show(kCopyName));
    stop_ = true;
    icon_->wake();
    loop_.join();
    EXPECT_EQ(activated_, 1);
    EXPECT_EQ(clicked_, std::vector<int32_t>{2});
    EXPECT_EQ(show_requests_, 1);
    EXPECT_FALSE(ask_status_owner_to_show("io.quorvane.Test.Nobody"));
}

TEST_F(StatusIconTest, WithoutWatcherTheIconFailsAndTakesNoName) {
    FakeNotificationArea area(bus_.address(), false);
    ASSERT_TRUE(area.ok());
    EXPECT_FALSE(open_and_run(options()));
    EXPECT_FALSE(area.name_has_owner(item()));
    // The single-copy name is served all the same.
    EXPECT_TRUE(ask_status_owner_to_show(kCopyName));
}

// A panel that starts again (a new watcher) gets the icon again; `remove` gives up its name,
// which is how panels learn that an item went.
TEST_F(StatusIconTest, OfferedAgainToANewWatcherUntilRemoved) {
    auto area = std::make_unique<FakeNotificationArea>(bus_.address(), true);
    ASSERT_TRUE(area->ok());
    ASSERT_TRUE(open_and_run(options()));
    area.reset();
    area = std::make_unique<FakeNotificationArea>(bus_.address(), true);
    ASSERT_TRUE(area->ok());
    EXPECT_TRUE(area->wait_until([&] { return area->registered() == std::vector{item()}; }));

    icon_->remove();
    EXPECT_FALSE(area->name_has_owner(item()));
}

}  // namespace
}  // namespace quorvane::os
