/*
 * Sets up the main window and draws it frame by frame. Once the window exists, `create_main_app`
 * installs the style, connects the context cell and the tray, and wraps the state in an app object
 * whose update runs `main_window_update`. Each frame deals with a stop request, a hidden start and
 * a close request before it places the panels from the current display size. The header is drawn
 * before the body, so a click on a tab already decides which panels the same frame shows.
 */
#include "desktop/ui/main_window.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "build_settings.h"
#include "desktop/clipboard/status.h"
#include "desktop/host/host_mode.h"
#include "desktop/tray/tray.h"
#include "desktop/ui/central_panel.h"
#include "desktop/ui/home_panel.h"
#include "desktop/ui/hover_text.h"
#include "desktop/ui/item_locator.h"
#include "desktop/ui/style.h"
#include "desktop/ui/viewers_window.h"
#include "os/linux/known_folders.h"

namespace quorvane::ui {
namespace {

using namespace std::chrono_literals;

constexpr float kHeaderHeight = 62;
constexpr float kStatusBarHeight = 33;
constexpr float kSidePanelWidth = 278;
constexpr auto kHiddenStartPoll = 30ms;
constexpr auto kClipboardStatusPoll = 300ms;

// The panels are placed anew each frame, so their positions are kept out of the saved window
// settings, and a click on one does not raise it above the movable windows.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

// Turns channels of 0 to 255 into ImGui's 0 to 1, so 55 becomes about 0.216; without an alpha the
// colour is opaque.
ImVec4 colour(int red, int green, int blue, int alpha = 255) {
    return ImVec4(static_cast<float>(red) / 255, static_cast<float>(green) / 255,
                  static_cast<float>(blue) / 255, static_cast<float>(alpha) / 255);
}

// A fixed panel of the frame: an ImGui window at `pos` of `size` with its fill and margins.
template <class Body>
void panel(const char* id, ImVec2 pos, ImVec2 size, ImU32 fill, ImVec2 margin, Body body,
           ImGuiWindowFlags extra = 0) {
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    // Begin reads these values, so they are popped before the body runs. Left pushed, they would
    // also reach the child windows and popups that the body opens.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    bool open = ImGui::Begin(id, nullptr, kPanelFlags | extra);
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
    if (open) {
        body();
    }
    // ImGui wants an End for each Begin, even when Begin returned false and the body was skipped.
    ImGui::End();
}

void hide_to_tray(os::GuiContext& context) {
    context.hide_window();
    // `exchange` returns the earlier value, so the notice is shown only if the flag was still
    // unset, and setting it takes no separate step.
    if (!tray::notice_shown().exchange(true)) {
        tray::show_tray_notice(kTrayNoticeTitle, kTrayNoticeText);
    }
}

void draw_logo() {
    const ImVec2 area(30, 32);
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    // Reserves the logo's place in the layout, as shapes painted into the draw list take up none
    // themselves.
    ImGui::Dummy(area);
    const ImVec2 c(top_left.x + area.x / 2, top_left.y + area.y / 2);
    // The shorter side is 30, so s = 10.2: the frame reaches from 10.2 above the centre to 5.1
    // below it, and the stem goes on down to the foot at 10.2.
    const float s = 0.34f * std::min(area.x, area.y);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    constexpr float kStroke = 1.6f;
    painter->AddRect(ImVec2(c.x - s, c.y - s), ImVec2(c.x + s, c.y + s / 2), kAccent, 2, 0,
                     kStroke);
    painter->AddLine(ImVec2(c.x, c.y + s / 2), ImVec2(c.x, c.y + s), kAccent, kStroke);
    painter->AddLine(ImVec2(c.x - s / 2, c.y + s), ImVec2(c.x + s / 2, c.y + s), kAccent, kStroke);
}

// A tab button, filled and outlined like a selection while `selected`; true when clicked.
bool tab_button(const char* label, bool selected) {
    const bool clicked = toggle_button(label, selected, ImVec2(0, kMinWidgetHeight));
    // Must stay right behind the button, because it records the rectangle of the last item.
    locate_item("tab", label);
    return clicked;
}

void main_tabs(bool& settings_selected) {
    const float row_top = ImGui::GetCursorPosY();
    auto centre = [&](float height) {
        ImGui::SetCursorPosY(row_top + (ImGui::GetContentRegionAvail().y - height) / 2);
    };
    centre(32);
    draw_logo();
    ImGui::SameLine();
    // Pushed before the line height is measured, so that the height is that of the large font.
    ImGui::PushFont(os::gui_font(25, true));
    centre(ImGui::GetTextLineHeight());
    ImGui::TextUnformatted(kProductName);
    ImGui::PopFont();
    ImGui::SameLine(0, 48);
    centre(kMinWidgetHeight);
    // The flag can change between the two buttons: after a click here the second tab is already
    // drawn unselected, while this one looks selected from the next frame on.
    if (tab_button("Компьютеры", !settings_selected)) {
        settings_selected = false;
    }
    ImGui::SameLine();
    centre(kMinWidgetHeight);
    if (tab_button("Настройки", settings_selected)) {
        settings_selected = true;
    }
}

void status_bar_contents(os::GuiContext& context) {
    ImGui::PushFont(os::gui_font(kSmallSize));
    ImGui::PushStyleColor(ImGuiCol_Text, kMuted);
    const std::string clipboard = clipboard::clipboard_status_text();
    if (!clipboard.empty()) {
        // So that the text goes by itself when it expires.
        context.request_repaint_after(kClipboardStatusPoll);
    }
    // The conditional makes a temporary string, a copy of `clipboard` in the second case; binding
    // it to the reference keeps it alive until the function returns.
    const std::string& left =
        clipboard.empty() ? std::string("Сервер выбирается автоматически по задержке") : clipboard;
    // Measured before any text is submitted: the bar's 33 less margins of 6 above and below leaves
    // 21, in which one line is centred.
    const float row_height = ImGui::GetContentRegionAvail().y;
    const float text_top = ImGui::GetCursorPosY() + (row_height - ImGui::GetTextLineHeight()) / 2;
    ImGui::SetCursorPosY(text_top);
    ImGui::TextUnformatted(left.c_str());
    if (ImGui::IsItemHovered()) {
        hover_text(left);
    }
    const std::string right = std::string(kProductName) + " " + build::kVersion;
    // The width depends on the current font, so it is taken while the small font is still pushed;
    // the text then ends at the right edge of the content.
    const float right_width = ImGui::CalcTextSize(right.c_str()).x;
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - right_width);
    ImGui::SetCursorPosY(text_top);
    ImGui::TextUnformatted(right.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// Owns the window's state, which must not be null. The destructor body runs before `app_` is
// released, so the endpoint is still there to be closed; it is absent while the system host
// serves.
class MainWindowApp final : public os::GuiApp {
  public:
    explicit MainWindowApp(std::unique_ptr<MainApp> app) : app_(std::move(app)) {}
    // The program ends with the window: the in-process host's viewers are told so first.
    ~MainWindowApp() override {
        if (app_->host_endpoint) {
            quorvane::net::close_endpoint(*app_->host_endpoint, host::kHostStoppedReason);
        }
    }
    void update(os::GuiContext& context) override { main_window_update(*app_, context); }

  private:
    std::unique_ptr<MainApp> app_;
};

}  // namespace

os::GuiWindowOptions main_window_options() {
    os::GuiWindowOptions options;
    options.title = kProductName;
    options.app_id = "quorvane";
    options.size = {1100, 660};
    options.min_size = {760, 460};
    const auto icon = tray::draw_tray_icon();
    options.icon_rgba.assign(icon.begin(), icon.end());
    options.fonts = main_window_fonts();
    options.clear_colour = {8.0f / 255, 8.0f / 255, 8.0f / 255, 180.0f / 255};
    // Where the movable windows (the wake windows) were, kept between runs.
    if (auto folder = os::user_config_folder()) {
        options.memory_file = (*folder / "window.ini").string();
    }
    return options;
}

void apply_main_window_style() {
    // Writes the whole colour table, so it has to come before the single colours set below.
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    ImVec4* colours = style.Colors;
    colours[ImGuiCol_Text] = colour(232, 239, 248);
    colours[ImGuiCol_TextDisabled] = colour(153, 173, 195);
    colours[ImGuiCol_Button] = colour(25, 36, 48);
    colours[ImGuiCol_FrameBg] = colour(14, 21, 29);
    colours[ImGuiCol_ButtonHovered] = colour(35, 58, 68);
    colours[ImGuiCol_FrameBgHovered] = colour(35, 58, 68);
    colours[ImGuiCol_ButtonActive] = colour(29, 86, 82);
    colours[ImGuiCol_FrameBgActive] = colour(29, 86, 82);
    colours[ImGuiCol_Header] = colour(28, 88, 85);
    colours[ImGuiCol_HeaderHovered] = colour(35, 58, 68);
    colours[ImGuiCol_HeaderActive] = colour(29, 86, 82);
    colours[ImGuiCol_CheckMark] = colour(55, 225, 198);
    colours[ImGuiCol_SliderGrab] = colour(55, 225, 198);
    colours[ImGuiCol_SliderGrabActive] = colour(55, 225, 198);
    colours[ImGuiCol_TextSelectedBg] = colour(28, 88, 85);
    // The download bar in the accent, not the toolkit's yellow.
    colours[ImGuiCol_PlotHistogram] = colour(55, 225, 198);
    colours[ImGuiCol_PlotHistogramHovered] = colour(55, 225, 198);
    colours[ImGuiCol_NavHighlight] = colour(55, 225, 198);
    colours[ImGuiCol_TableRowBgAlt] = colour(25, 36, 48);
    colours[ImGuiCol_Separator] = colour(46, 63, 79);
    colours[ImGuiCol_Border] = colour(46, 63, 79);
    colours[ImGuiCol_WindowBg] = colour(20, 29, 39);
    colours[ImGuiCol_PopupBg] = colour(20, 29, 39);
    // Fully transparent, so child areas show the fill of the panel they lie in.
    colours[ImGuiCol_ChildBg] = colour(0, 0, 0, 0);
    colours[ImGuiCol_ModalWindowDimBg] = colour(0, 0, 0, 100);
    style.FrameRounding = 7;
    style.GrabRounding = 7;
    style.PopupRounding = 7;
    style.WindowRounding = 7;
    style.FrameBorderSize = 1;
    // A disabled button, the accent-filled "Подключиться" among them, plainly dimmer than an
    // enabled one.
    style.DisabledAlpha = 0.35f;
    style.ItemSpacing = ImVec2(10, 10);
    style.FramePadding = ImVec2(12, 8);
    // Interactive widgets are at least 32 high: the body text and the padding above and below.
    style.FramePadding.y = std::max(style.FramePadding.y, (kMinWidgetHeight - kBodySize) / 2);
}

std::unique_ptr<os::GuiApp> create_main_app(std::unique_ptr<MainApp> app,
                                            std::shared_ptr<os::GuiContext> context) {
    apply_main_window_style();
    // Has to happen before `app` is moved into the window object at the end.
    app->gui_context->fill(context);
    // The shell opened the window hidden for a tray start: nothing is left to hide.
    if (!context->window_visible()) {
        // If the flag stayed set, `main_window_update` would hide the window again as soon as the
        // tray first showed it.
        tray::start_hidden() = false;
    }
    // The tray's callback holds the context weakly, so it does not prolong the context's life and
    // does nothing once the context is gone.
    tray::set_main_window_shower([weak = std::weak_ptr<os::GuiContext>(context)] {
        if (auto shown = weak.lock()) {
            shown->show_window();
        }
    });
    return std::make_unique<MainWindowApp>(std::move(app));
}

void main_window_update(MainApp& app, os::GuiContext& context) {
    // Tested before the close request is looked at, so that a stop is not turned into hiding to
    // the tray; nothing is drawn in this frame.
    if (app.stop_asked->load()) {
        context.close_window();
        return;
    }
    // Start hidden: hide the window the first time it is found visible.
    if (tray::start_hidden()) {
        // Until the window has a native handle and is visible there is nothing to hide, so another
        // frame is asked for 30 ms later. The flag is cleared on hiding, so a window shown later
        // stays open.
        if (context.native_handle() != 0 && context.window_visible()) {
            tray::start_hidden() = false;
            hide_to_tray(context);
        } else {
            context.request_repaint_after(kHiddenStartPoll);
        }
    }
    // Close to tray: only while the tray exists; without it the window closes and the program
    // ends.
    if (tray::tray_window_exists() && context.take_close_request()) {
        hide_to_tray(context);
    }

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    panel("##header", ImVec2(0, 0), ImVec2(display.x, kHeaderHeight), kWindowFill, ImVec2(22, 12),
          [&] { main_tabs(app.settings_selected); });
    panel("##status_bar", ImVec2(0, display.y - kStatusBarHeight),
          ImVec2(display.x, kStatusBarHeight), kWindowFill, ImVec2(22, 6),
          [&] { status_bar_contents(context); });
    const float body_top = kHeaderHeight;
    // At least 1, because ImGui reads a size of 0 as a wish to fit the window to its contents. A
    // window 660 high leaves 660 - 62 - 33 = 565.
    const float body_height = std::max(display.y - kHeaderHeight - kStatusBarHeight, 1.0f);
    float central_left = 0;
    if (!app.settings_selected) {
        panel("##home_side_panel", ImVec2(0, body_top), ImVec2(kSidePanelWidth, body_height),
              kWindowFill, ImVec2(20, 20), [&] { home_panel(app); });
        central_left = kSidePanelWidth;
    }
    // Beside the side panel a window 1100 wide leaves 1100 - 278 = 822 here; with the settings
    // selected `central_left` stays 0 and the panel takes the full width.
    panel("##central_panel", ImVec2(central_left, body_top),
          ImVec2(std::max(display.x - central_left, 1.0f), body_height), kPanelFill, ImVec2(24, 24),
          [&] { central_panel(app); });
    if (viewers_window_open()) {
        viewers_window(app);
    }
}

}  // namespace quorvane::ui
