// The host and the viewer as a user runs them: `quorvane host` on one X display showing a
// known picture, `quorvane connect` on another. What the viewer window shows is read back from
// its display; clicks and typing on the viewer's display reach a window on the host's; the
// viewer's menu changes the host's picture; a host that goes away and comes back is found
// again; a host on the viewer's own display does not get its own typing back.
#include <signal.h>
#include <xcb/xinput.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "common/hex.h"
#include "common/runtime/runtime.h"
#include "desktop/thumbnails/thumbnail_store.h"
#include "desktop/ui/thumbnail_cache.h"
#include "desktop/unattended/owner_folder.h"
#include "desktop/unattended/system_host_settings.h"
#include "desktop/unattended/system_host_status.h"
#include "desktop/viewer/menus.h"
#include "net/device_key.h"
#include "os/glfw/window_imgui_context.h"
#include "os/glfw/window_imgui_ui.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"
#include "os/pulse/sound_pulse.h"
#include "os/x11/input_xtest_devices.h"
#include "os/x11/window_keyboard_layout.h"
#include "support/desktop/program_environment.h"
#include "support/desktop/run_binary.h"
#include "support/eventually.h"
#include "support/fixture_process.h"
#include "support/net/fake_id_server.h"
#include "support/net/id_server_anchors.h"
#include "support/net/test_ca.h"
#include "support/pulseaudio.h"
#include "support/scoped_env.h"
#include "support/systemd/fake_logind.h"
#include "support/systemd/private_bus.h"
#include "support/temp_dir.h"
#include "support/tone.h"
#include "support/x11/x11_painter.h"
#include "support/x11/x_input_recorder.h"
#include "support/x11/x_user_input.h"
#include "support/x11/x_window_shot.h"
#include "support/xorg_dummy.h"
#include "support/xvfb.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHostWidth = 1280;
constexpr int kHostHeight = 720;
constexpr const char* kPassword = "k3p9wz";
// The viewer window's title before the host's name.
constexpr const char* kTitlePrefix = "Quorvane — ";

// Large areas of one colour each, so that H.264 and scaling keep them recognisable.
struct Quarters {
    uint32_t top_left;
    uint32_t top_right;
    uint32_t bottom_left;
    uint32_t bottom_right;
};
constexpr Quarters kFirstPicture{0xE01010, 0x10C010, 0x1010E0, 0xE0E010};
constexpr Quarters kSecondPicture{0x10C0C0, 0xE010E0, 0xE08010, 0x60E060};

// Where the picture lies in the viewer window.
struct PictureRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    // The window point showing the host's screen point (x, y) of a screen this size.
    std::pair<int16_t, int16_t> point_of(int x, int y, int screen_width, int screen_height) const {
        return {static_cast<int16_t>(left + x * width / screen_width),
                static_cast<int16_t>(top + y * height / screen_height)};
    }
};

// The bounding box of the pixels that have one of `colours`; nothing when none has.
std::optional<PictureRect> find_picture(const WindowPixels& pixels,
                                        const std::vector<uint32_t>& colours) {
    int left = pixels.width;
    int top = pixels.height;
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < pixels.height; y += 2) {
        for (int x = 0; x < pixels.width; x += 2) {
            for (uint32_t colour : colours) {
                if (near_colour(pixels.at(x, y), colour, 24)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                    break;
                }
            }
        }
    }
    if (right < 0) {
        return std::nullopt;
    }
    return PictureRect{left, top, right - left + 2, bottom - top + 2};
}

// What a picture's rectangle must be like.
using Shape = std::function<bool(const PictureRect&, const WindowPixels&)>;

bool host_aspect(const PictureRect& rect, const WindowPixels&) {
    const double aspect = static_cast<double>(rect.width) / rect.height;
    return std::abs(aspect - double(kHostWidth) / kHostHeight) < 0.03;
}

// Whether the window shows the four quarters, each in its place, in a rectangle of `shape`.
std::optional<PictureRect> shows_quarters(const WindowPixels& pixels, const Quarters& picture,
                                          const Shape& shape, std::string& seen) {
    const std::vector<uint32_t> colours = {picture.top_left, picture.top_right, picture.bottom_left,
                                           picture.bottom_right};
    std::optional<PictureRect> rect = find_picture(pixels, colours);
    if (!rect) {
        seen = "no picture";
        return std::nullopt;
    }
    const auto [x1, y1] = rect->point_of(kHostWidth / 4, kHostHeight / 4, kHostWidth, kHostHeight);
    const auto [x3, y3] =
        rect->point_of(kHostWidth * 3 / 4, kHostHeight * 3 / 4, kHostWidth, kHostHeight);
    const uint32_t seen_colours[] = {pixels.at(x1, y1), pixels.at(x3, y1), pixels.at(x1, y3),
                                     pixels.at(x3, y3)};
    seen = fmt::format("picture {}x{}+{}+{}: {:06X} {:06X} {:06X} {:06X}", rect->width,
                       rect->height, rect->left, rect->top, seen_colours[0], seen_colours[1],
                       seen_colours[2], seen_colours[3]);
    for (size_t i = 0; i < 4; ++i) {
        if (!near_colour(seen_colours[i], colours[i])) {
            return std::nullopt;
        }
    }
    return shape(*rect, pixels) ? rect : std::nullopt;
}

// Screenshots are not cheap: looked at every 100 ms.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
    return quorvane::test::eventually(check, timeout, 100ms);
}

// Where the window's widgets are drawn: the same font and layout as the window's own.
class MenuGeometry {
  public:
    MenuGeometry() : context_(ImGui::CreateContext()) {
        ImGui::SetCurrentContext(context_);
        loaded_ = static_cast<bool>(os::load_window_font(os::kWindowFontPixels));
    }
    ~MenuGeometry() { ImGui::DestroyContext(context_); }
    bool ok() const { return loaded_; }

    // The item called `text` of the menu bar `bar`, in a window `window_width` wide.
    std::optional<os::WindowRect> bar_item(const std::vector<os::MenuItem>& bar,
                                           const std::string& text, uint32_t window_width) {
        ImGui::SetCurrentContext(context_);
        const auto rects = os::menu_bar_item_rects(bar, static_cast<float>(window_width));
        for (size_t i = 0; i < bar.size(); ++i) {
            if (bar[i].text == text) {
                return rects[i];
            }
        }
        return std::nullopt;
    }
    // The middle of item `index` of the popup that opens below `bar_item`.
    std::pair<int16_t, int16_t> popup_item(const os::WindowRect& bar_item, size_t index) {
        ImGui::SetCurrentContext(context_);
        const ImGuiStyle& style = ImGui::GetStyle();
        const float font = ImGui::GetIO().Fonts->Fonts[0]->FontSize;
        const float top = static_cast<float>(bar_item.top + static_cast<int32_t>(bar_item.height));
        const float y = top + style.WindowPadding.y +
                        static_cast<float>(index) * (font + style.ItemSpacing.y) + font / 2;
        const float x = static_cast<float>(bar_item.left) + style.WindowPadding.x + font * 2;
        return {static_cast<int16_t>(x), static_cast<int16_t>(y)};
    }

  private:
    ImGuiContext* context_;
    bool loaded_ = false;
};

// The menu bar the viewer shows for the console host, which offers quality, sound and
// Ctrl+Alt+Del.
std::vector<os::MenuItem> console_host_menu_bar(uint32_t monitors) {
    viewer::MenuState state;
    state.quality_offered = true;
    state.sound_offered = true;
    state.secure_attention_offered = true;
    for (uint32_t id = 1; id <= monitors; ++id) {
        state.monitors.push_back({id, 1920, 1080});
    }
    state.shown_monitor = 1;
    return viewer::build_menu_bar(state);
}

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(viewer_display_.ok());
        input_ = XUserInput::open(viewer_display_.display());
        ASSERT_NE(input_, nullptr);
    }

    // The host's private folders and display; the viewer gets folders of its own.
    std::map<std::string, std::string> environment(const std::string& who,
                                                   const std::string& display) const {
        return private_program_environment(home_.path() / who, display);
    }

    // Starts the host on `display`; on port 0 it picks one, which is kept for restarts.
    void start_host(const std::string& display, const std::string& password, uint16_t port) {
        host_.reset();
        host_ = std::make_unique<QuorvaneChild>(
            std::vector<std::string>{"host", "--port", std::to_string(port), "--password",
                                     password},
            environment("host", display));
        const std::string listening = "жду подключений на UDP 0.0.0.0:";
        ASSERT_TRUE(host_->wait_for_err(listening, 30s)) << host_->err();
        const std::string err = host_->err();
        const size_t at = err.find(listening) + listening.size();
        port_ = static_cast<uint16_t>(std::stoi(err.substr(at, err.find('\n', at) - at)));
        ASSERT_TRUE(port == 0 || port_ == port);
    }

    void start_viewer(const std::string& password) {
        viewer_ = std::make_unique<QuorvaneChild>(
            std::vector<std::string>{"connect", "127.0.0.1:" + std::to_string(port_), "--password",
                                     password},
            environment("viewer", viewer_display_.display()));
        ASSERT_TRUE(shot_.wait_for_window(kTitlePrefix, 60'000)) << viewer_->err();
    }

    // Waits until the viewer window shows `picture`; gives where.
    PictureRect wait_for_picture(const Quarters& picture, const Shape& shape = host_aspect,
                                 std::chrono::milliseconds timeout = 60s) {
        std::optional<PictureRect> rect;
        std::string seen;
        eventually(
            [&] {
                WindowPixels pixels = shot_.pixels();
                rect = pixels.empty() ? std::nullopt : shows_quarters(pixels, picture, shape, seen);
                return rect.has_value();
            },
            timeout);
        EXPECT_TRUE(rect) << seen << "\nviewer:\n" << (viewer_ ? viewer_->err() : "");
        return rect.value_or(PictureRect{});
    }

    bool wait_for_title(const std::string& part, std::chrono::milliseconds timeout) {
        return eventually([&] { return shot_.title().find(part) != std::string::npos; }, timeout);
    }

    void click_window(std::pair<int16_t, int16_t> at) {
        const auto [x, y] = shot_.to_root(at.first, at.second);
        input_->click(static_cast<int16_t>(x), static_cast<int16_t>(y));
    }

    // Clicks the item `text` of the menu bar; for a popup, then its item `index`.
    void choose_from_menu(const std::vector<os::MenuItem>& bar, const std::string& text,
                          std::optional<size_t> index = std::nullopt) {
        MenuGeometry geometry;
        ASSERT_TRUE(geometry.ok());
        const WindowPixels before = shot_.pixels();
        const auto item = geometry.bar_item(bar, text, before.width);
        ASSERT_TRUE(item) << text;
        click_window({static_cast<int16_t>(item->left + static_cast<int32_t>(item->width) / 2),
                      static_cast<int16_t>(item->top + static_cast<int32_t>(item->height) / 2)});
        if (index) {
            click_popup_item(before, geometry.popup_item(*item, *index));
        }
    }

    // Waits until the pixel at `at` differs from `before` (something was drawn there a frame
    // or more after the event that asked for it; much later on a loaded machine).
    void wait_for_change_at(const WindowPixels& before, std::pair<int16_t, int16_t> at) {
        eventually(
            [&] {
                const WindowPixels now = shot_.pixels();
                return !now.empty() && at.first < now.width && at.second < now.height &&
                       (before.empty() || at.first >= before.width || at.second >= before.height ||
                        now.at(at.first, at.second) != before.at(at.first, at.second));
            },
            60s);
    }

    // Clicks a popup's item once the popup is drawn; `before` is the window before it opened.
    void click_popup_item(const WindowPixels& before, std::pair<int16_t, int16_t> at) {
        wait_for_change_at(before, at);
        click_window(at);
    }

    // Closes the viewer as its user does and expects a quiet end.
    void close_viewer() {
        shot_.request_close();
        const std::optional<int> code = viewer_->wait_exit(30s);
        ASSERT_TRUE(code) << viewer_->err();
        EXPECT_EQ(*code, 0) << viewer_->err();
        EXPECT_EQ(viewer_->out(), "");
    }

    TempDir home_;
    Xvfb viewer_display_{1600, 1000};
    XWindowShot shot_{viewer_display_.display()};
    std::unique_ptr<XUserInput> input_;
    std::unique_ptr<QuorvaneChild> host_;
    std::unique_ptr<QuorvaneChild> viewer_;
    uint16_t port_ = 0;
};

// The host's screen: four quarters, and a window in the middle that records its input.
class EndToEndOnXvfb : public EndToEnd {
  protected:
    void SetUp() override {
        EndToEnd::SetUp();
        ASSERT_TRUE(host_display_.ok());
        paint(kFirstPicture);
        recorder_ = XInputRecorder::open(host_display_.display(), kRecorderX, kRecorderY,
                                         kRecorderWidth, kRecorderHeight);
        ASSERT_NE(recorder_, nullptr);
    }

    void paint(const Quarters& picture) {
        X11Painter painter(host_display_.display());
        constexpr uint16_t w = kHostWidth / 2;
        constexpr uint16_t h = kHostHeight / 2;
        painter.fill(0, 0, w, h, picture.top_left);
        painter.fill(w, 0, w, h, picture.top_right);
        painter.fill(0, h, w, h, picture.bottom_left);
        painter.fill(w, h, w, h, picture.bottom_right);
    }

    // Starts the host and a viewer of it, each on its own sound server, and waits for the
    // viewer's window.
    void start_with_sound(const PulseAudioServer& host_sound,
                          const PulseAudioServer& viewer_sound) {
        auto host_env = environment("host", host_display_.display());
        host_env["PULSE_SERVER"] = host_sound.server();
        host_ = std::make_unique<QuorvaneChild>(
            std::vector<std::string>{"host", "--port", "0", "--password", kPassword}, host_env);
        const std::string listening_line = "жду подключений на UDP 0.0.0.0:";
        ASSERT_TRUE(host_->wait_for_err(listening_line, 60s)) << host_->err();
        const std::string err = host_->err();
        const size_t at = err.find(listening_line) + listening_line.size();
        port_ = static_cast<uint16_t>(std::stoi(err.substr(at, err.find('\n', at) - at)));
        auto viewer_env = environment("viewer", viewer_display_.display());
        viewer_env["PULSE_SERVER"] = viewer_sound.server();
        viewer_ = std::make_unique<QuorvaneChild>(
            std::vector<std::string>{"connect", "127.0.0.1:" + std::to_string(port_), "--password",
                                     kPassword},
            viewer_env);
        ASSERT_TRUE(shot_.wait_for_window(kTitlePrefix, 60'000)) << viewer_->err();
    }

    // Plays a tone of `frequency` on `speakers` until at least half a second of it was heard
    // on `listening` (or 120 s passed), and checks that what was heard is that tone. A busy
    // machine may leave gaps of silence; the sound that arrives is the tone.
    void expect_tone_heard(os::SoundRender& speakers, os::SoundCapture& listening,
                           double frequency) {
        const uint32_t buffer = speakers.buffer_frames().value();
        std::vector<float> heard;
        size_t played = 0;
        const auto deadline = Clock::now() + 120s;
        while (Clock::now() < deadline) {
            const uint32_t padding = speakers.padding_frames().value();
            const uint32_t free = buffer - std::min(buffer, padding);
            if (free > 0) {
                ASSERT_TRUE(speakers.write(stereo_sine(free, frequency, 0.5F, played)));
                played += free;
            }
            ASSERT_TRUE(listening.read_available(heard));
            if (measure_loud(heard, 0.1).windows >= 50) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        const auto tone = measure_loud(heard, 0.1);
        ASSERT_GE(tone.windows, 50U) << "less than half a second of the tone was heard\nviewer:\n"
                                     << viewer_->err() << "\nhost:\n"
                                     << host_->err();
        EXPECT_NEAR(tone.level, 0.5 / std::sqrt(2.0), 0.1);
        EXPECT_NEAR(tone.frequency, frequency, 50.0);
    }

    static constexpr int kRecorderX = 560;
    static constexpr int kRecorderY = 300;
    static constexpr int kRecorderWidth = 160;
    static constexpr int kRecorderHeight = 120;

    Xvfb host_display_{kHostWidth, kHostHeight};
    std::unique_ptr<XInputRecorder> recorder_;
};

// The keys of "Привет" on a Russian layout, with their symbols as a second group.
struct TwoLayoutKey {
    char latin;
    uint32_t cyrillic_small;
    uint32_t cyrillic_capital;
};
constexpr TwoLayoutKey kPrivet[] = {
    {'g', 0x6D0, 0x6F0},  // п
    {'h', 0x6D2, 0x6F2},  // р
    {'b', 0x6C9, 0x6E9},  // и
    {'d', 0x6D7, 0x6F7},  // в
    {'t', 0x6C5, 0x6E5},  // е
    {'n', 0x6D4, 0x6F4},  // т
};

TEST_F(EndToEndOnXvfb, PictureClicksTypingAndQualityReachTheOtherSide) {
    // Keys travel as scan codes; the host's own layouts make the characters. The host has
    // English and Russian and switches with the Menu key, which the viewer passes on too.
    auto host_keyboard = XUserInput::open(host_display_.display());
    ASSERT_NE(host_keyboard, nullptr);
    for (const TwoLayoutKey& key : kPrivet) {
        host_keyboard->set_keysyms(XUserInput::code_of(key.latin),
                                   {uint32_t(key.latin), uint32_t(key.latin - 'a' + 'A'),
                                    key.cyrillic_small, key.cyrillic_capital});
    }
    constexpr uint32_t kIsoNextGroup = 0xFE08;
    host_keyboard->set_keysyms(keycode::kMenu, {kIsoNextGroup, 0, kIsoNextGroup, 0});

    start_host(host_display_.display(), kPassword, 0);
    start_viewer(kPassword);
    PictureRect picture = wait_for_picture(kFirstPicture);

    // A click on the recorder's middle arrives there.
    const int centre_x = kRecorderX + kRecorderWidth / 2;
    const int centre_y = kRecorderY + kRecorderHeight / 2;
    click_window(picture.point_of(centre_x, centre_y, kHostWidth, kHostHeight));
    auto records = recorder_->read_until(
        [](const auto& r) { return count_of(r, XInputRecord::Type::ButtonRelease) > 0; }, 20s);
    ASSERT_EQ(count_of(records, XInputRecord::Type::ButtonRelease), 1u) << viewer_->err();
    const auto press = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r.type == XInputRecord::Type::ButtonPress;
    });
    ASSERT_NE(press, records.end());
    EXPECT_EQ(press->detail, 1u);
    EXPECT_NEAR(press->root_x, centre_x, 3);
    EXPECT_NEAR(press->root_y, centre_y, 3);

    // Typing: English, the layout switch, Russian. The keys come from the viewer display's
    // own keyboard, as a user's do.
    input_->tap(XUserInput::code_of('h'), true);
    input_->tap(XUserInput::code_of('i'));
    input_->tap(XUserInput::code_of(' '));
    input_->tap(keycode::kMenu);
    bool first = true;
    for (const TwoLayoutKey& key : kPrivet) {
        input_->tap(XUserInput::code_of(key.latin), first);
        first = false;
    }
    const std::u32string expected = U"Hi Привет";
    std::u32string typed;
    recorder_->read_until(
        [&](const auto& r) {
            typed.clear();
            for (uint32_t keysym : pressed_keysyms(r)) {
                if (char32_t c = os::code_point_of_keysym(keysym); c != 0) {
                    typed.push_back(c);
                }
            }
            return typed.size() >= expected.size();
        },
        20s);
    EXPECT_EQ(typed, expected) << viewer_->err();

    // 540p from the quality menu: the host sends a smaller picture of the same screen.
    choose_from_menu(console_host_menu_bar(1), "Качество видео", 4);
    EXPECT_TRUE(host_->wait_for_err("зритель просит качество: MaxHeight(540)", 20s))
        << host_->err();
    EXPECT_TRUE(wait_for_title("видео 960×540", 20s)) << shot_.title();
    wait_for_picture(kFirstPicture);

    // What changes on the host's screen is shown.
    paint(kSecondPicture);
    wait_for_picture(kSecondPicture);

    close_viewer();
}

TEST_F(EndToEndOnXvfb, ScaleAndFullScreenFromTheMenusTheStripAndTheKeyboard) {
    start_host(host_display_.display(), kPassword, 0);
    start_viewer(kPassword);
    wait_for_picture(kFirstPicture);
    const uint16_t window_width = shot_.pixels().width;

    // Stretch: the picture fills the window's width too.
    choose_from_menu(console_host_menu_bar(1), "Масштаб", 1);
    wait_for_picture(kFirstPicture, [&](const PictureRect& rect, const WindowPixels& pixels) {
        return pixels.width == window_width && rect.left == 0 && rect.width >= window_width - 2;
    });

    // Ctrl+Alt+Enter: the whole screen, without a menu bar; the host gets Ctrl and Alt, let go
    // at the switch, and never the Enter.
    auto full_screen = [](const PictureRect& rect, const WindowPixels& pixels) {
        return pixels.width == 1600 && pixels.height == 1000 && rect.left == 0 && rect.top == 0 &&
               rect.width >= 1598 && rect.height >= 998;
    };
    auto ctrl_alt_enter = [&] {
        input_->key(keycode::kControl, true);
        input_->key(keycode::kAlt, true);
        input_->tap(keycode::kReturn);
        input_->key(keycode::kAlt, false);
        input_->key(keycode::kControl, false);
    };
    ctrl_alt_enter();
    wait_for_picture(kFirstPicture, full_screen);
    constexpr uint32_t kControlL = 0xFFE3;
    constexpr uint32_t kAltL = 0xFFE9;
    auto records = recorder_->read_until(
        [](const auto& r) { return count_of(r, XInputRecord::Type::KeyRelease) >= 2; }, 20s);
    EXPECT_EQ(pressed_keysyms(records), (std::vector<uint32_t>{kControlL, kAltL}));
    EXPECT_EQ(count_of(records, XInputRecord::Type::KeyRelease), 2u);

    // The strip at the top: its left cell opens the settings, whose first item is Fit.
    constexpr os::WindowRect kStrip{(1600 - 640) / 2, 0, 640, 40};
    const std::pair<int16_t, int16_t> settings_cell{static_cast<int16_t>(kStrip.left + 128), 20};
    MenuGeometry geometry;
    ASSERT_TRUE(geometry.ok());
    const auto fit = geometry.popup_item(kStrip, 0);
    // The picture's top-left quarter lies under the strip and its popup: anything else
    // drawn there is one of them (drawn a frame or more later; much later under load).
    auto drawn_over_picture = [&](std::pair<int16_t, int16_t> at,
                                  std::chrono::milliseconds timeout = 60s) {
        return eventually(
            [&] {
                const WindowPixels now = shot_.pixels();
                return !now.empty() && at.first < now.width && at.second < now.height &&
                       !near_colour(now.at(at.first, at.second), kFirstPicture.top_left, 24);
            },
            timeout);
    };
    // The pointer in the screen's top rows calls the strip, and on it keeps it shown; below
    // those rows it only keeps a strip that is still shown from the switch, which a slow
    // machine may have let go already. Coming there again calls it back should a slow frame
    // miss the pointer's arrival.
    bool strip_shown = false;
    for (int attempt = 0; attempt < 6 && !strip_shown; ++attempt) {
        input_->move(800, 500);
        input_->move(kStrip.left + 320, 0);
        strip_shown = drawn_over_picture(settings_cell, 10s);
    }
    ASSERT_TRUE(strip_shown);
    click_window(settings_cell);
    ASSERT_TRUE(drawn_over_picture(fit));
    click_window(fit);
    wait_for_picture(kFirstPicture, [](const PictureRect& rect, const WindowPixels& pixels) {
        return pixels.width == 1600 && rect.width >= 1598 && rect.top >= 45 &&
               host_aspect(rect, pixels);
    });

    // And back: the window with its menu bar, the picture fitted below it.
    ctrl_alt_enter();
    wait_for_picture(kFirstPicture, [&](const PictureRect& rect, const WindowPixels& pixels) {
        return pixels.width == window_width && rect.top > 0 && host_aspect(rect, pixels) &&
               !near_colour(pixels.at(rect.width / 2, rect.top / 2), 0, 8);
    });
    records = recorder_->read_until([](const auto&) { return false; }, 500ms);
    EXPECT_EQ(count_of(records, XInputRecord::Type::KeyPress), 2u);  // Ctrl and Alt again

    close_viewer();
}

TEST_F(EndToEndOnXvfb, WrongPasswordEndsTheViewerBeforeAnyWindow) {
    start_host(host_display_.display(), kPassword, 0);
    viewer_ = std::make_unique<QuorvaneChild>(
        std::vector<std::string>{"connect", "127.0.0.1:" + std::to_string(port_), "--password",
                                 "wrong7"},
        environment("viewer", viewer_display_.display()));
    const std::optional<int> code = viewer_->wait_exit(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_NE(viewer_->err().find("ОШИБКА: Неверный пароль"), std::string::npos) << viewer_->err();
    EXPECT_FALSE(shot_.find_window());
    EXPECT_TRUE(host_->wait_for_err("неверный пароль", 60s)) << host_->err();
}

TEST_F(EndToEndOnXvfb, HostRestartedOnItsPortIsFoundAgain) {
    start_host(host_display_.display(), kPassword, 0);
    start_viewer(kPassword);
    wait_for_picture(kFirstPicture);

    // The host goes without a word; a new one comes up on the same port, with a new picture.
    host_->send_signal(SIGKILL);
    ASSERT_TRUE(host_->wait_exit(60s));
    paint(kSecondPicture);
    start_host(host_display_.display(), kPassword, port_);
    ASSERT_TRUE(viewer_->wait_for_err("сеанс прерван: ", 30s)) << viewer_->err();
    wait_for_picture(kSecondPicture);
    EXPECT_TRUE(wait_for_title(kTitlePrefix, 60s));
    EXPECT_EQ(shot_.title().find("Переподключение"), std::string::npos) << shot_.title();

    close_viewer();
}

TEST_F(EndToEndOnXvfb, HostBackWithANewPasswordIsAskedForIt) {
    start_host(host_display_.display(), kPassword, 0);
    start_viewer(kPassword);
    wait_for_picture(kFirstPicture);

    // The host is stopped and comes back on its port with another password.
    host_->send_signal(SIGTERM);
    ASSERT_TRUE(host_->wait_exit(60s));
    paint(kSecondPicture);
    const std::string new_password = "m4x7qd";
    start_host(host_display_.display(), new_password, port_);

    // The viewer asks in a window of its own; its user types the new password there.
    XWindowShot prompt(viewer_display_.display());
    ASSERT_TRUE(prompt.wait_for_window("Quorvane — новый пароль", 60'000)) << viewer_->err();
    EXPECT_TRUE(wait_for_title("Ожидание нового пароля…", 60s)) << shot_.title();
    ASSERT_TRUE(eventually([&] { return prompt.focused(); }, 60s));
    for (char c : new_password) {
        input_->tap(XUserInput::code_of(c));
    }
    input_->tap(keycode::kReturn);

    // The session goes on with the host's new picture.
    wait_for_picture(kSecondPicture);
    EXPECT_FALSE(prompt.find_window("Quorvane — новый пароль"));
    EXPECT_TRUE(host_->wait_for_err("подключился", 60s)) << host_->err();

    close_viewer();
}

TEST_F(EndToEndOnXvfb, ClosingTheViewerWhileItAsksForAPasswordTakesTheQuestionAlong) {
    start_host(host_display_.display(), kPassword, 0);
    start_viewer(kPassword);
    wait_for_picture(kFirstPicture);
    host_->send_signal(SIGTERM);
    ASSERT_TRUE(host_->wait_exit(60s));
    start_host(host_display_.display(), "n5v8rt", port_);
    XWindowShot prompt(viewer_display_.display());
    ASSERT_TRUE(prompt.wait_for_window("Quorvane — новый пароль", 60'000)) << viewer_->err();

    ASSERT_TRUE(shot_.find_window("Quorvane — Ожидание")) << shot_.title();
    close_viewer();
    EXPECT_TRUE(eventually([&] { return !prompt.find_window("Quorvane — новый пароль"); }, 60s));
}

TEST_F(EndToEndOnXvfb, VanishedHostLeavesAWindowThatStillAnswers) {
    start_host(host_display_.display(), kPassword, 0);
    start_viewer(kPassword);
    wait_for_picture(kFirstPicture);

    host_->send_signal(SIGKILL);
    ASSERT_TRUE(host_->wait_exit(60s));
    // The silence is noticed and the viewer tries again, saying so in its title.
    EXPECT_TRUE(wait_for_title("Переподключение… попытка 1", 30s)) << shot_.title();
    EXPECT_TRUE(viewer_->wait_for_err("сеанс прерван: хост не отвечает", 60s)) << viewer_->err();
    EXPECT_FALSE(viewer_->wait_exit(0ms));

    // The window still answers its user: it closes at once, without an error.
    close_viewer();
}

// A display number that no X server holds now (nor is likely to take: test servers start
// from the low numbers).
std::string absent_display() {
    for (int number = 2900; number < 3000; ++number) {
        const auto socket = "/tmp/.X11-unix/X" + std::to_string(number);
        const auto lock = "/tmp/.X" + std::to_string(number) + "-lock";
        if (!std::filesystem::exists(socket) && !std::filesystem::exists(lock)) {
            return ":" + std::to_string(number);
        }
    }
    return ":2999";
}

// A viewer whose window cannot open ends with the window's error, whatever the display's
// trouble; the host sees it leave and streams to nobody.
TEST_F(EndToEndOnXvfb, AViewerWithoutAUsableDisplayEndsWithTheWindowsError) {
    start_host(host_display_.display(), kPassword, 0);
    const std::string displays[] = {absent_display(), ""};
    size_t left = 0;
    for (const std::string& display : displays) {
        SCOPED_TRACE("DISPLAY=" + display);
        QuorvaneChild viewer(
            {"connect", "127.0.0.1:" + std::to_string(port_), "--password", kPassword},
            environment("viewer", display));
        const std::optional<int> code = viewer.wait_exit(60s);
        ASSERT_TRUE(code) << "the viewer went on without its window:\n" << viewer.err();
        EXPECT_EQ(*code, 1) << viewer.err();
        EXPECT_NE(viewer.err().find("подключено к"), std::string::npos) << viewer.err();
        EXPECT_NE(viewer.err().find("ОШИБКА: "), std::string::npos) << viewer.err();
        EXPECT_EQ(viewer.err().find("окно просмотра упало"), std::string::npos) << viewer.err();
        // The host sees the viewer leave.
        ++left;
        EXPECT_TRUE(eventually(
            [&] {
                const std::string err = host_->err();
                size_t count = 0;
                for (size_t at = err.find(" отключился: "); at != std::string::npos;
                     at = err.find(" отключился: ", at + 1)) {
                    ++count;
                }
                return count >= left;
            },
            60s))
            << host_->err();
    }
}

// Both logs say what happened: a viewer whose user closes its window has left, not failed,
// on either side; a host stopped with a viewer connected does not claim that its capture
// hung, and its viewer reads that the computer ended the session, as news, not a warning.
TEST_F(EndToEndOnXvfb, AViewersCloseAndTheHostsStopLogNoWarnings) {
    start_host(host_display_.display(), kPassword, 0);
    start_viewer(kPassword);
    wait_for_picture(kFirstPicture);
    close_viewer();
    EXPECT_EQ(viewer_->err().find("внимание: "), std::string::npos) << viewer_->err();
    ASSERT_TRUE(host_->wait_for_err("отключился: штатно", 60s)) << host_->err();

    start_viewer(kPassword);
    wait_for_picture(kFirstPicture);
    host_->send_signal(SIGTERM);
    ASSERT_TRUE(host_->wait_exit(60s));
    const std::string err = host_->err();
    EXPECT_EQ(err.find("сеанс с "), std::string::npos) << err;
    EXPECT_EQ(err.find("не остановился"), std::string::npos) << err;
    EXPECT_EQ(err.find("внимание: "), std::string::npos) << err;

    const std::string ended = "компьютер завершил сеанс; переподключение 1";
    ASSERT_TRUE(viewer_->wait_for_err(ended, 30s)) << viewer_->err();
    // What the viewer said of the host's close, up to that line. The reconnection's attempts
    // that follow are news of their own: on a busy machine the first may still meet the host
    // while it stops, which refuses it, so the next attempt follows at once.
    const std::string all = viewer_->err();
    const std::string seen = all.substr(0, all.find(ended) + ended.size());
    EXPECT_EQ(seen.find("внимание: компьютер завершил сеанс"), std::string::npos) << all;
    EXPECT_EQ(seen.find("сеанс прерван"), std::string::npos) << all;
    EXPECT_TRUE(wait_for_title("Переподключение… попытка ", 30s)) << shot_.title();
    close_viewer();
}

// A viewer that goes without a word (killed, its network gone) is noticed by whichever comes
// first of the connection's idle time-out and the session's wait for messages; the host's log
// says so in its own words, not the transport's.
TEST_F(EndToEndOnXvfb, AViewerThatVanishesIsLoggedAsNoLongerAnswering) {
    start_host(host_display_.display(), kPassword, 0);
    start_viewer(kPassword);
    wait_for_picture(kFirstPicture);
    viewer_->send_signal(SIGKILL);
    ASSERT_TRUE(viewer_->wait_exit(60s));
    const std::string left = " отключился: ";
    ASSERT_TRUE(host_->wait_for_err(left, 60s)) << host_->err();
    const std::string err = host_->err();
    const size_t reason = err.find(left) + left.size();
    const std::string line = err.substr(reason, err.find('\n', reason) - reason);
    EXPECT_TRUE(line == "другая сторона перестала отвечать" || line == "зритель перестал отвечать")
        << err;
    EXPECT_EQ(err.find("timed out"), std::string::npos) << err;
}

// The host registers at a fake ID server and the viewer reaches it by the issued ID.
class EndToEndById : public EndToEndOnXvfb {
  protected:
    void SetUp() override {
        EndToEndOnXvfb::SetUp();
        auto ca = quorvane::net::test::make_test_ca("Quorvane test ID servers");
        ASSERT_TRUE(ca) << ca.error().full();
        anchors_ = std::make_unique<quorvane::net::test::IdServerAnchors>(*ca);
        auto server = quorvane::net::test::FakeIdServer::start(runtime_.executor(), *ca);
        ASSERT_TRUE(server) << server.error().full();
        server_ = std::move(*server);
    }
    std::string server_text() const {
        return quorvane::proto::socket_addr_text(server_->udp_address());
    }

    // Starts the host at the fake server; gives the ID it shows, digits only.
    std::string start_registered_host(const std::string& password) {
        host_ = std::make_unique<QuorvaneChild>(
            std::vector<std::string>{"host", "--port", "0", "--password", password, "--server",
                                     server_text()},
            environment("host", host_display_.display()));
        const std::string shown = "этот компьютер — ";
        EXPECT_TRUE(host_->wait_for_err(shown, 60s)) << host_->err();
        const std::string err = host_->err();
        const size_t at = err.find(shown);
        if (at == std::string::npos) {
            return {};
        }
        std::string id;
        for (size_t i = at + shown.size(); i < err.size() && err[i] != ',' && err[i] != '\n'; ++i) {
            if (err[i] >= '0' && err[i] <= '9') {
                id += err[i];
            }
        }
        return id;
    }
    void start_viewer_by_id(const std::string& id, const std::string& password) {
        viewer_ = std::make_unique<QuorvaneChild>(
            std::vector<std::string>{"connect", id, "--password", password, "--server",
                                     server_text()},
            environment("viewer", viewer_display_.display()));
        ASSERT_TRUE(shot_.wait_for_window(kTitlePrefix, 60'000)) << viewer_->err();
    }

    Runtime runtime_{RuntimeFlavor::MultiThread, 2};
    std::unique_ptr<quorvane::net::test::IdServerAnchors> anchors_;
    std::unique_ptr<quorvane::net::test::FakeIdServer> server_;
};

TEST_F(EndToEndById, ThePictureArrivesDirectlyByTheHostsId) {
    const std::string id = start_registered_host("x7k2pq");
    ASSERT_EQ(id.size(), 9u);
    start_viewer_by_id(id, "x7k2pq");
    wait_for_picture(kFirstPicture);
    EXPECT_TRUE(wait_for_title(" напрямую", 60s)) << shot_.title();
    EXPECT_EQ(server_
                  ->received(
                      quorvane::net::test::client_kind<quorvane::proto::RvClientMessage::Connect>())
                  .size(),
              1u);
    close_viewer();
}

TEST_F(EndToEndById, TheClosedViewerLeavesTheThumbnailThatTheCardLooksFor) {
    const std::string id = start_registered_host("x7k2pq");
    ASSERT_EQ(id.size(), 9u);
    start_viewer_by_id(id, "x7k2pq");
    wait_for_picture(kFirstPicture);
    close_viewer();
    // The card knows the computer by its ID in groups; the viewer was given the bare ID.
    const auto formatted = id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6, 3);
    const auto path = quorvane::thumbnails::thumbnail_path(
        home_.path() / "viewer" / "config" / "quorvane", server_text(), formatted);
    const auto picture = quorvane::ui::read_thumbnail_file(path);
    ASSERT_TRUE(picture) << path;
    EXPECT_LE(picture->width, 480u);
    EXPECT_LE(picture->height, 270u);
}

TEST_F(EndToEndById, ThePictureArrivesWhenTheServerIsReachedOnlyThroughTcp) {
    server_->set_udp(false);
    const std::string id = start_registered_host("x7k2pq");
    ASSERT_EQ(id.size(), 9u);
    start_viewer_by_id(id, "x7k2pq");
    wait_for_picture(kFirstPicture);
    // Host and viewer each reached the server through a tunnel of their own.
    EXPECT_GE(server_->tunnels_opened(), 2);
    close_viewer();
}

TEST_F(EndToEndById, ThePictureArrivesThroughTheServersRelayWhenNoDirectPathExists) {
    // Neither end learns an address of the other that answers: the viewer's only road to the
    // host is the relay channel of the server.
    server_->set_direct(false);
    const std::string id = start_registered_host("x7k2pq");
    ASSERT_EQ(id.size(), 9u);
    start_viewer_by_id(id, "x7k2pq");
    wait_for_picture(kFirstPicture);
    EXPECT_TRUE(wait_for_title(" через " + server_text(), 60s)) << shot_.title();
    EXPECT_GT(server_->relayed(), 0u);
    close_viewer();
}

// Before anyone logs in: the service, following a fake logind whose active session is the
// greeter on the host display, runs the system host there; it registers at the fake ID server
// and a viewer reaches the greeter's picture by the issued ID.
TEST_F(EndToEndById, TheSystemHostOnTheGreeterIsReachedByItsId) {
    if (::geteuid() != 0 || find_program("dbus-daemon").empty()) {
        GTEST_SKIP() << "needs root and dbus-daemon";
    }
    TempDir machine;
    const ScopedEnv machine_root("QUORVANE_TEST_MACHINE_ROOT", machine.path().string());
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    FakeLogind logind(bus.address(), {{"c1", "greeter", host_display_.display(), 0, 0}});
    ASSERT_TRUE(logind.ok());
    logind.activate("c1");

    std::array<uint8_t, 32> seed{};
    seed.fill(9);
    unattended::Settings settings;
    settings.owner = "0";
    settings.server = server_text();
    settings.key = hex_string(quorvane::net::DeviceKey::from_seed(seed).pkcs8());
    settings.password = "x7k2pq";
    settings.permanent = "постоянный пароль";
    settings.port = static_cast<uint16_t>(30000 + ::getpid() % 20000);
    settings.fps = 30;
    ASSERT_TRUE(quorvane::os::open_owned_folder(quorvane::os::machine_data_folder(), 0, 0755));
    ASSERT_TRUE(unattended::give_owner_folder(0));
    const auto sealed = unattended::seal_system_host_settings(settings);
    ASSERT_TRUE(sealed) << sealed.error().full();
    ASSERT_TRUE(quorvane::os::write_file_secure(unattended::system_host_settings_path(), *sealed,
                                                settings.owner));

    auto env = environment("service", host_display_.display());
    env["QUORVANE_TEST_MACHINE_ROOT"] = machine.path().string();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
    QuorvaneChild service({"service"}, env);

    std::optional<unattended::Status> status;
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
        status = unattended::read_fresh_system_host_status(unattended::unix_millis_now());
        if (status && status->online && status->id) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(status && status->online && status->id) << service.err();
    start_viewer_by_id(fmt::format("{:09}", *status->id), "x7k2pq");
    PictureRect picture = wait_for_picture(kFirstPicture);

    // The viewer's click and key reach the greeter's display.
    const int centre_x = kRecorderX + kRecorderWidth / 2;
    const int centre_y = kRecorderY + kRecorderHeight / 2;
    click_window(picture.point_of(centre_x, centre_y, kHostWidth, kHostHeight));
    auto records = recorder_->read_until(
        [](const auto& r) { return count_of(r, XInputRecord::Type::ButtonRelease) > 0; }, 60s);
    EXPECT_EQ(count_of(records, XInputRecord::Type::ButtonRelease), 1u) << viewer_->err();
    input_->tap(XUserInput::code_of('q'));
    records = recorder_->read_until([](const auto& r) { return !pressed_keysyms(r).empty(); }, 60s);
    EXPECT_EQ(pressed_keysyms(records), std::vector<uint32_t>{'q'}) << viewer_->err();
    // It went through the input broker.
    std::ifstream broker_log(machine.path() / "var/log/quorvane/quorvane-broker.log");
    const std::string broker_text((std::istreambuf_iterator<char>(broker_log)), {});
    EXPECT_NE(broker_text.find("хост подключился к каналу ввода"), std::string::npos)
        << broker_text;
    close_viewer();
    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(120s), 0);
}

// The key presses of the display's XTEST keyboards, whoever holds the keyboard: XInput2 raw
// events, which reach a client that asks for them on the root window even during a grab.
class XtestKeyWatch {
  public:
    explicit XtestKeyWatch(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(c_, &xcb_input_id);
        if (xcb_connection_has_error(c_) != 0 || xinput == nullptr || xinput->present == 0) {
            return;
        }
        opcode_ = xinput->major_opcode;
        free(xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 2), nullptr));
        struct {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS};
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        xcb_input_xi_select_events(c_, root, 1, &selection.head);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        filter_.emplace(c_);
    }
    ~XtestKeyWatch() { xcb_disconnect(c_); }
    XtestKeyWatch(const XtestKeyWatch&) = delete;
    XtestKeyWatch& operator=(const XtestKeyWatch&) = delete;

    bool ok() const { return filter_.has_value(); }
    const std::vector<uint32_t>& codes() const { return codes_; }

    // Reads until `done` holds for the key codes pressed so far; false when `limit` passes
    // first.
    bool wait_for(const std::function<bool(const std::vector<uint32_t>&)>& done,
                  std::chrono::milliseconds limit = 60s) {
        const auto deadline = Clock::now() + limit;
        while (!done(codes_)) {
            if (Clock::now() > deadline) {
                return false;
            }
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                handle(event);
                free(event);
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

  private:
    void handle(xcb_generic_event_t* event) {
        auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        if ((event->response_type & 0x7F) != XCB_GE_GENERIC || generic->extension != opcode_ ||
            generic->event_type != XCB_INPUT_RAW_KEY_PRESS) {
            return;
        }
        auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
        if (filter_->is_xtest_device(raw->sourceid)) {
            codes_.push_back(raw->detail);
        }
    }

    xcb_connection_t* c_;
    uint8_t opcode_ = 0;
    std::optional<os::XtestDeviceFilter> filter_;
    std::vector<uint32_t> codes_;
};

// A host on the viewer's own display types what the viewer sends into the display the viewer
// is on. The viewer must not take that for the user's typing, or one key would go round between
// them without end: when the host has typed B, which the user pressed after A, it has typed A
// once.
class EndToEndOnOneDisplay : public EndToEnd {};

TEST_F(EndToEndOnOneDisplay, AHostOnTheViewersDisplayTypesEachKeyOnce) {
    XtestKeyWatch typed(viewer_display_.display());
    ASSERT_TRUE(typed.ok());
    start_host(viewer_display_.display(), kPassword, 0);
    start_viewer(kPassword);
    ASSERT_TRUE(viewer_->wait_for_err("подключено к", 60s)) << viewer_->err();

    // The first key the host types shows that the viewer passes keys on: C is pressed until
    // then and never counted.
    const auto typed_besides = [](std::vector<uint32_t> known) {
        return [known](const std::vector<uint32_t>& codes) {
            return std::any_of(codes.begin(), codes.end(), [&](uint32_t code) {
                return std::find(known.begin(), known.end(), code) == known.end();
            });
        };
    };
    const auto ready_deadline = Clock::now() + 120s;
    do {
        input_->tap(XUserInput::code_of('c'));
    } while (!typed.wait_for(typed_besides({}), 2s) && Clock::now() < ready_deadline);
    ASSERT_FALSE(typed.codes().empty()) << viewer_->err();
    const uint32_t c = typed.codes().front();

    input_->tap(XUserInput::code_of('a'));
    ASSERT_TRUE(typed.wait_for(typed_besides({c}))) << viewer_->err();
    const uint32_t a = *std::find_if(typed.codes().begin(), typed.codes().end(),
                                     [&](uint32_t code) { return code != c; });
    input_->tap(XUserInput::code_of('b'));
    ASSERT_TRUE(typed.wait_for(typed_besides({c, a}))) << viewer_->err();
    EXPECT_EQ(std::count(typed.codes().begin(), typed.codes().end(), a), 1);
    close_viewer();
}

// Two monitors need Xorg with the dummy driver.
class EndToEndTwoMonitors : public EndToEnd {};

TEST_F(EndToEndTwoMonitors, MonitorMenuShowsTheOtherMonitor) {
    XorgDummy xorg(3840, 1080);
    if (!xorg.ok()) {
        GTEST_SKIP() << xorg.problem();
    }
    // The dummy screen's first output is the monitor on the left.
    ASSERT_TRUE(xorg.add_output(1, 1920, 0));
    {
        X11Painter painter(xorg.display());
        painter.fill(0, 0, 960, 540, kFirstPicture.top_left);
        painter.fill(960, 0, 960, 540, kFirstPicture.top_right);
        painter.fill(0, 540, 960, 540, kFirstPicture.bottom_left);
        painter.fill(960, 540, 960, 540, kFirstPicture.bottom_right);
        painter.fill(1920, 0, 960, 540, kSecondPicture.top_left);
        painter.fill(2880, 0, 960, 540, kSecondPicture.top_right);
        painter.fill(1920, 540, 960, 540, kSecondPicture.bottom_left);
        painter.fill(2880, 540, 960, 540, kSecondPicture.bottom_right);
    }
    start_host(xorg.display(), kPassword, 0);
    start_viewer(kPassword);
    wait_for_picture(kFirstPicture);
    ASSERT_TRUE(wait_for_title("Монитор ", 20s)) << shot_.title();

    choose_from_menu(console_host_menu_bar(2), "Мониторы", 1);
    PictureRect picture = wait_for_picture(kSecondPicture);
    EXPECT_TRUE(host_->wait_for_err("захват: DUMMY1 1920x1080", 60s)) << host_->err();
    EXPECT_TRUE(wait_for_title("Монитор 2 · 1920×1080", 60s)) << shot_.title();

    // A click now lands on the right monitor.
    auto recorder = XInputRecorder::open(xorg.display(), 1920 + 880, 480, 160, 120);
    ASSERT_NE(recorder, nullptr);
    click_window(picture.point_of(960, 540, 1920, 1080));
    auto records = recorder->read_until(
        [](const auto& r) { return count_of(r, XInputRecord::Type::ButtonRelease) > 0; }, 20s);
    ASSERT_EQ(count_of(records, XInputRecord::Type::ButtonRelease), 1u) << viewer_->err();
    EXPECT_NEAR(records.back().root_x, 1920 + 960, 3);
    EXPECT_NEAR(records.back().root_y, 540, 3);

    close_viewer();
}

// Three monitors, numbered 1 to 3; the middle one goes. The viewer's menu still lists it:
// monitor 3 is still the one on the right, and monitor 2 is refused, with the host's reason
// shown to the viewer's user. The host's log names monitors by their own names.
TEST_F(EndToEndTwoMonitors, MonitorNumbersStayWithTheirMonitorsWhenOneGoes) {
    XorgDummy xorg(3840, 1080);
    if (!xorg.ok()) {
        GTEST_SKIP() << xorg.problem();
    }
    ASSERT_TRUE(xorg.add_monitor("MIDDLE", 640, 1080, 1920, 0));
    ASSERT_TRUE(xorg.add_monitor("RIGHT", 1280, 1080, 2560, 0));
    {
        X11Painter painter(xorg.display());
        painter.fill(0, 0, 960, 540, kFirstPicture.top_left);
        painter.fill(960, 0, 960, 540, kFirstPicture.top_right);
        painter.fill(0, 540, 960, 540, kFirstPicture.bottom_left);
        painter.fill(960, 540, 960, 540, kFirstPicture.bottom_right);
        painter.fill(1920, 0, 640, 1080, 0x808080);
        painter.fill(2560, 0, 640, 540, kSecondPicture.top_left);
        painter.fill(3200, 0, 640, 540, kSecondPicture.top_right);
        painter.fill(2560, 540, 640, 540, kSecondPicture.bottom_left);
        painter.fill(3200, 540, 640, 540, kSecondPicture.bottom_right);
    }
    start_host(xorg.display(), kPassword, 0);
    start_viewer(kPassword);
    wait_for_picture(kFirstPicture);
    ASSERT_TRUE(wait_for_title("Монитор 1 · 1920×1080", 60s)) << shot_.title();

    ASSERT_EQ(run_with_display(xorg.display(), {"xrandr", "--delmonitor", "MIDDLE"}), 0);
    const auto any_shape = [](const PictureRect&, const WindowPixels&) { return true; };
    choose_from_menu(console_host_menu_bar(3), "Мониторы", 2);
    wait_for_picture(kSecondPicture, any_shape);
    EXPECT_TRUE(host_->wait_for_err("захват: RIGHT 1280x1080", 60s)) << host_->err();
    EXPECT_TRUE(wait_for_title("Монитор 3 · 1280×1080", 60s)) << shot_.title();

    choose_from_menu(console_host_menu_bar(3), "Мониторы", 1);
    EXPECT_TRUE(viewer_->wait_for_err("хост: Монитор: Монитор отключён или недоступен", 60s))
        << viewer_->err();
    wait_for_picture(kSecondPicture, any_shape);
    EXPECT_EQ(host_->err().find("\\\\.\\DISPLAY"), std::string::npos) << host_->err();
    close_viewer();
}

// Sound through a whole session: the host's PC plays a tone on its speakers (a null sink of
// one sound server), the viewer on another display plays what it receives on its own
// speakers (a null sink of another server), where the test listens.
TEST_F(EndToEndOnXvfb, TheHostsSoundIsHeardOnTheViewersSpeakers) {
    PulseAudioServer viewer_sound;
    if (!viewer_sound.ok()) {
        GTEST_SKIP() << viewer_sound.why_not();
    }
    auto listening = os::open_pulse_sound();
    ASSERT_TRUE(listening) << listening.error().full();
    auto viewer_speakers = (*listening)->default_endpoint(os::SoundFlow::Render);
    ASSERT_TRUE(viewer_speakers) << viewer_speakers.error().full();
    auto heard_stream = (*listening)->open_capture(*viewer_speakers, 30ms);
    ASSERT_TRUE(heard_stream) << heard_stream.error().full();

    // Made second, so that this process now plays on the host's server.
    PulseAudioServer host_sound;
    ASSERT_TRUE(host_sound.ok()) << host_sound.why_not();
    auto playing = os::open_pulse_sound();
    ASSERT_TRUE(playing) << playing.error().full();
    auto host_speakers = (*playing)->default_endpoint(os::SoundFlow::Render);
    ASSERT_TRUE(host_speakers);
    auto render = (*playing)->open_render(*host_speakers, 300ms);
    ASSERT_TRUE(render) << render.error().full();

    start_with_sound(host_sound, viewer_sound);
    if (HasFatalFailure()) {
        return;
    }

    expect_tone_heard(**render, **heard_stream, 1000.0);
    if (HasFatalFailure()) {
        return;
    }
    close_viewer();
}

// The microphone through a whole session: a tone played on the viewer's PC is what its
// microphone hears (the sound server's default source is the monitor of its speakers); once
// the user turns on "Мой микрофон", the host plays what arrives into its virtual cable (a null
// sink named as one, on another sound server), where the test listens.
TEST_F(EndToEndOnXvfb, TheViewersMicrophoneIsPlayedIntoTheHostsCable) {
    PulseAudioServer host_sound;
    if (!host_sound.ok()) {
        GTEST_SKIP() << host_sound.why_not();
    }
    ASSERT_TRUE(host_sound.add_sink("cable", "CABLE Input (test)"));
    auto listening = os::open_pulse_sound();
    ASSERT_TRUE(listening) << listening.error().full();
    auto sinks = (*listening)->active_endpoints(os::SoundFlow::Render);
    ASSERT_TRUE(sinks) << sinks.error().full();
    const auto cable = std::find_if(sinks->begin(), sinks->end(), [](const auto& sink) {
        return sink.friendly_name == "CABLE Input (test)";
    });
    ASSERT_NE(cable, sinks->end());
    auto heard_stream = (*listening)->open_capture(*cable, 30ms);
    ASSERT_TRUE(heard_stream) << heard_stream.error().full();

    // Made second, so that this process now plays on the viewer's server.
    PulseAudioServer viewer_sound;
    ASSERT_TRUE(viewer_sound.ok()) << viewer_sound.why_not();
    auto playing = os::open_pulse_sound();
    ASSERT_TRUE(playing) << playing.error().full();
    auto viewer_speakers = (*playing)->default_endpoint(os::SoundFlow::Render);
    ASSERT_TRUE(viewer_speakers);
    auto render = (*playing)->open_render(*viewer_speakers, 300ms);
    ASSERT_TRUE(render) << render.error().full();

    start_with_sound(host_sound, viewer_sound);
    if (HasFatalFailure()) {
        return;
    }
    wait_for_picture(kFirstPicture);
    choose_from_menu(console_host_menu_bar(1), "Мой микрофон");

    expect_tone_heard(**render, **heard_stream, 700.0);
    if (HasFatalFailure()) {
        return;
    }
    close_viewer();
}

}  // namespace
}  // namespace quorvane::test
