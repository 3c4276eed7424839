// The parts of the viewer window that Dear ImGui draws: the menu bar, pop-up menus, the
// full-screen strip and modal questions. Called between ImGui::NewFrame and ImGui::Render.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "os/window_native.h"

namespace quorvane::os {

// Loads DejaVu Sans with Latin, Cyrillic and the punctuation the window shows, at `pixels`.
Status load_window_font(float pixels);

// The height of the menu bar for a window `width` pixels wide: one row of items, or more when
// they do not fit in one, as a native menu bar wraps. 0 for an empty menu.
float menu_bar_height(const std::vector<MenuItem>& menu, float width);

// Where each item of that menu bar is drawn, in window coordinates.
std::vector<WindowRect> menu_bar_item_rects(const std::vector<MenuItem>& menu, float width);

// Draws the menu bar across the top of the window; chosen commands are appended to `out`.
void draw_menu_bar(const std::vector<MenuItem>& menu, std::vector<WindowEvent>& out);

// A pop-up menu: opened once at `at`, drawn while open. Returns false once it has closed.
struct PopupMenuState {
    std::vector<MenuItem> menu;
    WindowPoint at;
    bool opened = false;
};
bool draw_popup_menu(PopupMenuState& popup, std::vector<WindowEvent>& out);

// The full-screen strip; a click released on it is appended to `out`.
void draw_bar(const BarView& bar, std::vector<WindowEvent>& out);

// A modal question with the given buttons; gives the index of the button pressed, if any.
struct ModalState {
    std::string caption;
    std::string text;
    std::vector<std::string> buttons;
    bool opened = false;
};
std::optional<size_t> draw_modal(ModalState& modal);

// Whether any menu, pop-up or modal is open.
bool any_popup_open();

// Whether a window appeared in this frame without being drawn yet (ImGui measures new
// pop-ups first): another frame is needed to show it.
bool widgets_settling();

}  // namespace quorvane::os
