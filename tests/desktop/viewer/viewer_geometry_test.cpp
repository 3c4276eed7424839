/*
 * Checks the viewer's layout arithmetic and menu building as plain functions, without opening a
 * window. The geometry tests compare sizes and coordinates with exact integers, so they also fix
 * the rounding and the results for degenerate sizes. The menu tests fill in a state, build the
 * menu from it and compare the texts, marks and ids, then change the state and build again.
 */
#include <gtest/gtest.h>

#include "desktop/viewer/fake_native_window.h"
#include "desktop/viewer/geometry.h"
#include "desktop/viewer/menus.h"

namespace quorvane::viewer {
namespace {

using os::WindowRect;
using os::WindowSize;

TEST(ViewerGeometry, PictureRectLetterboxesInFitAndFillsInStretch) {
    struct Case {
        ScaleMode mode;
        WindowSize client;
        uint32_t width;
        uint32_t height;
        WindowRect expected;
    };
    // In the first case the width limits: 1000 * 1080 / 1920 = 562.5 rounds to 563, and the bar
    // above is (1000 - 563) / 2, cut to 218. In the second the height limits: 400 * 1920 / 1080
    // gives 711, leaving 144 on the left. A 0×0 picture is treated as 1×1, hence the 480×480
    // square.
    const Case cases[] = {
        {ScaleMode::Fit, {1000, 1000}, 1920, 1080, {0, 218, 1000, 563}},
        {ScaleMode::Fit, {1000, 400}, 1920, 1080, {144, 0, 711, 400}},
        {ScaleMode::Fit, {800, 600}, 800, 600, {0, 0, 800, 600}},
        {ScaleMode::Fit, {640, 480}, 0, 0, {80, 0, 480, 480}},  // 0 counts as 1
        {ScaleMode::Stretch, {1000, 1000}, 1920, 1080, {0, 0, 1000, 1000}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(picture_rect(c.mode, c.client, c.width, c.height), c.expected)
            << c.client.width << "x" << c.client.height;
    }
}

TEST(ViewerGeometry, PointerCoordinatesSpanTheTargetAndClampOutside) {
    // A target from x = 100 over 801 pixels: its first pixel 0, its last 65535.
    EXPECT_EQ(pointer_coordinate(100, 100, 801), 0);
    EXPECT_EQ(pointer_coordinate(900, 100, 801), 65535);
    // The divisor is the last pixel's offset, 800, not the width: 400 * 65535 / 800 = 32767.5,
    // rounded up. Dividing by 801 would keep the last pixel from reaching 65535.
    EXPECT_EQ(pointer_coordinate(500, 100, 801), 32768);
    EXPECT_EQ(pointer_coordinate(10, 100, 801), 0);  // in the left bar
    EXPECT_EQ(pointer_coordinate(2000, 100, 801), 65535);
    EXPECT_EQ(pointer_coordinate(0, 0, 1), 0);  // a one-pixel target
    // An empty target must not divide by zero; a point past its start counts as the far end.
    EXPECT_EQ(pointer_coordinate(5, 0, 0), 65535);
}

TEST(ViewerGeometry, FirstWindowSizeKeepsTheHostAspectWithin85Percent) {
    // 85 percent of 1920×1080 is 1632×918. A smaller host picture keeps its own size, as in the
    // next case. On 1280×1024 the width limits: 1088 wide gives 1088 * 1080 / 1920 = 612 high.
    // With no screen size known, the host size is used unchanged.
    EXPECT_EQ(first_client_size(WindowSize{1920, 1080}, 3840, 2160), (WindowSize{1632, 918}));
    EXPECT_EQ(first_client_size(WindowSize{1920, 1080}, 1280, 720), (WindowSize{1280, 720}));
    EXPECT_EQ(first_client_size(WindowSize{1280, 1024}, 1920, 1080), (WindowSize{1088, 612}));
    EXPECT_EQ(first_client_size(std::nullopt, 1280, 720), (WindowSize{1280, 720}));
}

TEST(ViewerGeometry, ThumbnailsFitIn480By270AndNeverGrow) {
    EXPECT_EQ(thumbnail_size(1920, 1080), (WindowSize{480, 270}));
    // The height limits here: 1280 * 270 / 1024 = 337.5, rounded to 338. For 10000×2 the scaled
    // height would round to 0, so it is held at 1.
    EXPECT_EQ(thumbnail_size(1280, 1024), (WindowSize{338, 270}));
    EXPECT_EQ(thumbnail_size(320, 200), (WindowSize{320, 200}));
    EXPECT_EQ(thumbnail_size(10000, 2), (WindowSize{480, 1}));
}

TEST(ViewerMenus, MenuBarFollowsWhatTheHostOffers) {
    // A quality value alone brings no quality menu; the host has to offer it.
    MenuState state;
    state.quality = quorvane::proto::Quality::MaxHeight{720};
    EXPECT_EQ(test::menu_texts(build_menu_bar(state)),
              (std::vector<std::string>{"Масштаб", "Полный экран (Ctrl+Alt+Enter)"}));

    state.quality_offered = true;
    state.sound_offered = true;
    state.secure_attention_offered = true;
    state.restart_offered = true;
    state.view_only = true;  // hides nothing in the menu bar
    state.monitors = {{1, 1920, 1080}, {2, 1280, 1024}};
    state.shown_monitor = 2;
    auto bar = build_menu_bar(state);
    EXPECT_EQ(test::menu_texts(bar),
              (std::vector<std::string>{"Мониторы", "Качество видео", "Масштаб", "Звук ПК",
                                        "Мой микрофон", "Ctrl+Alt+Del", "Перезагрузить ПК…",
                                        "Полный экран (Ctrl+Alt+Enter)"}));
    EXPECT_EQ(test::menu_texts(bar[0].items),
              (std::vector<std::string>{"Монитор 1 · 1920×1080", "Монитор 2 · 1280×1024"}));
    EXPECT_FALSE(bar[0].items[0].checked);
    EXPECT_TRUE(bar[0].items[1].checked);
    // The id follows the position in the list, not the monitor number: monitor 2 is at position 1.
    EXPECT_EQ(bar[0].items[1].id, 0x3001u);
    // The radio mark sits on 720p; "Звук ПК" is checked, the microphone is not.
    std::vector<bool> marks;
    for (const auto& item : bar[1].items) {
        marks.push_back(item.checked);
    }
    EXPECT_EQ(marks, (std::vector<bool>{false, false, false, true, false}));
    EXPECT_TRUE(bar[3].checked);
    EXPECT_FALSE(bar[4].checked);

    // No monitor menu for one monitor or for the secure desktop; none for an unknown height.
    state.monitors.resize(1);
    // The shown monitor is still 2 here, but a list of one leaves nothing to choose.
    EXPECT_FALSE(build_monitor_menu(state));
    state.monitors = {{1, 1920, 1080}, {2, 1280, 1024}};
    state.shown_monitor = kSecureDesktopMonitor;
    EXPECT_FALSE(build_monitor_menu(state));
    EXPECT_FALSE(quality_item(quorvane::proto::Quality::MaxHeight{900}));
}

TEST(ViewerMenus, SettingsPopupLeavesOutWhatViewOnlyCannotUse) {
    MenuState state;
    state.quality_offered = true;
    state.quality = quorvane::proto::Quality::Original{};
    state.sound_offered = true;
    state.secure_attention_offered = true;
    state.restart_offered = true;
    EXPECT_EQ(test::menu_texts(build_settings_menu(state)),
              (std::vector<std::string>{
                  "Вписать — сохранить пропорции", "Растянуть — заполнить весь экран", "-",
                  "Авто (под скорость сети)", "Исходное", "1080p", "720p", "540p", "-", "Звук ПК",
                  "Мой микрофон", "Ctrl+Alt+Del", "Перезагрузить ПК…",
                  "Выйти из полного экрана\tCtrl+Alt+Enter"}));
    // View-only removes the microphone, Ctrl+Alt+Del and restart, while listening stays.
    // Withdrawing the quality offer takes out its five rows together with one separator, so two
    // separators do not meet.
    state.view_only = true;
    state.quality_offered = false;
    EXPECT_EQ(test::menu_texts(build_settings_menu(state)),
              (std::vector<std::string>{"Вписать — сохранить пропорции",
                                        "Растянуть — заполнить весь экран", "-", "Звук ПК",
                                        "Выйти из полного экрана\tCtrl+Alt+Enter"}));
}

}  // namespace
}  // namespace quorvane::viewer
