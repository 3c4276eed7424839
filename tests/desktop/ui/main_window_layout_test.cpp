// The whole main window (header, home panel, central panel, status bar) drawn by the real
// window shell at its first size and at its smallest, with saved computers, an issued ID and
// an update being downloaded: the gaps of the computers tab, and a card that stays reachable
// when the update box takes the room. Screenshots go to the build folder's "screenshots".
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "desktop/ui/computer_card.h"
#include "panel_window.h"

namespace quorvane::ui {
namespace {

using fixture::PanelWindow;
using net::rendezvous::PresenceState;

struct WindowSize {
    int width;
    int height;
};

std::string size_name(const WindowSize& size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

update_state::Downloading download_under_way() {
    net::release::ReleaseInfo release;
    release.version = "0.2.45";
    release.title = "Quorvane 0.2.45";
    release.file.size = 48 * 1048576;
    return update_state::Downloading{release, 20 * 1048576};
}

class MainWindowLayout : public ::testing::TestWithParam<WindowSize> {
  protected:
    void SetUp() override {
        if (!fixture::with_online_host(window_, [](MainApp& app) {
                const uint64_t now =
                    static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
                auto settings = app.config->lock();
                settings->devices = {
                    {"123 456 789", "Главный офис", now - 120, false},
                    {"987 654 321", "Дача", now - 3 * 86400, true},
                    {"10.0.0.5:26660", "Ноутбук бухгалтерии", now - 7200, false},
                    {"555 444 333", "Сервер", now - 30, false},
                };
            })) {
            GTEST_SKIP() << "no window on Xvfb";
        }
        ASSERT_TRUE(window_.wait_for_item("card:555 444 333"));
        window_.on_gui([](MainApp& app) {
            auto states = app.presence->lock();
            (*states)["123 456 789"] = {PresenceState::kOnline, true, 42};
            (*states)["987 654 321"] = {PresenceState::kOffline, false, 0};
        });
    }

    std::filesystem::path shot(const std::string& name) {
        const auto path = window_.screenshot(name + "_" + size_name(GetParam()));
        std::cout << "screenshot: " << path.string() << "\n";
        return path;
    }

    PanelWindow window_{fixture::whole_main_window, GetParam().width, GetParam().height,
                        PanelWindow::Around::Nothing};
};

TEST_P(MainWindowLayout, TheListStarts12BelowTheSearchRowAndItsRowsAre6Apart) {
    shot("home_cards");
    for (const bool list : {false, true}) {
        window_.on_gui([list](MainApp& app) { app.list_view = list; });
        ASSERT_TRUE(window_.wait_for_item("card:555 444 333"));
        const auto search = window_.wait_for_item("search");
        // Favourites first: "Дача" opens the list.
        const auto first = window_.wait_for_item("card:987 654 321");
        ASSERT_TRUE(search && first);
        EXPECT_FLOAT_EQ(first->top - search->bottom, 12) << (list ? "list" : "cards");
        // The next row, however many columns there are.
        std::optional<float> next_row;
        for (const char* address : {"card:123 456 789", "card:10.0.0.5:26660"}) {
            const auto card = window_.wait_for_item(address);
            ASSERT_TRUE(card);
            if (card->top > first->top && !next_row) {
                next_row = card->top;
            }
        }
        ASSERT_TRUE(next_row);
        EXPECT_FLOAT_EQ(*next_row - first->bottom, 6) << (list ? "list" : "cards");
    }
    shot("home_list");
}

TEST_P(MainWindowLayout, ACardIsReachableWhileTheUpdateBoxTakesTheRoom) {
    window_.on_gui([](MainApp& app) { *app.update->lock() = download_under_way(); });
    for (const bool list : {false, true}) {
        window_.on_gui([list](MainApp& app) { app.list_view = list; });
        ASSERT_TRUE(window_.wait_for_item("card:555 444 333"));
        shot(list ? "update_downloading_list" : "update_downloading_cards");
        const auto area = window_.wait_for_item("computers-area");
        const auto card = window_.wait_for_item("card:987 654 321");
        ASSERT_TRUE(area && card);
        // The scroll area holds at least one whole row; the panel scrolls when it must.
        EXPECT_GE(area->bottom - area->top, card->bottom - card->top);
    }
}

TEST_P(MainWindowLayout, SettingsTab) {
    window_.on_gui([](MainApp& app) { app.settings_selected = true; });
    ASSERT_TRUE(window_.wait_until([](MainApp& app) { return app.settings_selected; }));
    shot("settings");
    // The connection line and the address line under the grid, each group 4 apart from the next.
    for (const bool address : {false, true}) {
        window_.on_gui([address](MainApp& app) {
            app.lan_address =
                address ? std::optional(asio::ip::make_address("192.168.1.20")) : std::nullopt;
        });
        const auto grid = window_.wait_for_item("host:grid");
        const auto line = window_.wait_for_item("host:connection");
        const auto above = window_.wait_for_item("host:above separator");
        const auto separator = window_.wait_for_item("host:separator");
        ASSERT_TRUE(grid && line && above && separator);
        EXPECT_FLOAT_EQ(line->top - grid->bottom, 4) << "address line " << address;
        EXPECT_FLOAT_EQ(separator->top - above->bottom, 4) << "address line " << address;
        EXPECT_EQ(above->top == line->top, !address);
    }
    window_.on_gui([](MainApp& app) {
        app.host->status.lock()->id.reset();
        *app.update->lock() = download_under_way();
    });
    shot("settings_no_id_update_downloading");
}

INSTANTIATE_TEST_SUITE_P(FirstAndSmallest, MainWindowLayout,
                         ::testing::Values(WindowSize{1100, 660}, WindowSize{760, 460}),
                         [](const auto& param_info) { return size_name(param_info.param); });

}  // namespace
}  // namespace quorvane::ui
