// A native window double for the viewer's logic: it records what the logic shows and hands
// back the events a test queues.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/window_native.h"

namespace quorvane::test {

// A layout where the keys type what the test maps: plain, shifted and AltGr forms.
class FakeKeyboardLayout final : public os::KeyboardLayout {
  public:
    struct Forms {
        std::u16string plain;
        std::u16string shifted;
        std::u16string altgr;
        bool dead = false;
        std::u16string second_group;  // plain, in the second layout
    };
    std::map<std::pair<uint16_t, bool>, Forms> keys;

    bool has_key(os::ScanCode scan) override { return keys.contains({scan.code, scan.extended}); }
    os::LayoutOutput translate(os::ScanCode scan, const os::LayoutModifiers& modifiers) override {
        auto it = keys.find({scan.code, scan.extended});
        if (it == keys.end()) {
            return {};
        }
        if (it->second.dead) {
            return {true, {}};
        }
        if (modifiers.group == 1 && !it->second.second_group.empty()) {
            return {false, it->second.second_group};
        }
        if (modifiers.altgr) {
            return {false, it->second.altgr};
        }
        return {false, modifiers.shift ? it->second.shifted : it->second.plain};
    }
};

class FakeNativeWindow final : public os::NativeWindow {
  public:
    // What the test sets.
    std::deque<std::vector<os::WindowEvent>> event_batches;
    os::WindowSize client{1000, 1000};
    os::WindowSize whole{1000, 1000};
    uint32_t dots_per_inch = 96;
    std::optional<os::WindowPoint> cursor;
    bool focused = true;
    bool minimised = false;
    bool caps_lock = false;
    bool answer_yes = false;
    bool fail_fullscreen = false;
    FakeKeyboardLayout layout;
    // Runs once, at the first wait: holds the window's thread there, as a long first frame does.
    std::function<void()> hold_first_wait;

    // What the logic did.
    std::vector<std::string> titles;
    std::vector<os::WindowRect> presented;
    size_t pictures_set = 0;
    std::vector<os::MenuItem> menu_bar;
    std::optional<std::vector<os::MenuItem>> popup;
    std::optional<os::BarView> bar;
    bool is_fullscreen = false;
    bool grabbed = false;
    size_t minimise_calls = 0;
    std::vector<std::string> questions;
    std::vector<std::string> warnings;
    // Also receives the warnings, for tests that outlive the window.
    std::shared_ptr<std::vector<std::string>> warnings_sink;

    std::vector<os::WindowEvent> wait_events(std::chrono::milliseconds timeout) override {
        if (auto hold = std::exchange(hold_first_wait, nullptr)) {
            hold();
        }
        if (event_batches.empty()) {
            // A loop on its own thread must not spin.
            std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(1)));
            return {};
        }
        auto batch = std::move(event_batches.front());
        event_batches.pop_front();
        return batch;
    }
    std::function<void()> waker() override {
        return [] {};
    }
    void set_title(const std::string& title) override { titles.push_back(title); }
    os::WindowSize client_size() override { return minimised ? os::WindowSize{} : client; }
    os::WindowSize window_size() override { return whole; }
    std::string renderer_name() override { return "fake"; }
    uint32_t dpi() override { return dots_per_inch; }
    void set_picture(const os::Nv12Image&, const os::PictureArea&) override { ++pictures_set; }
    Status present(const os::WindowRect& destination) override {
        presented.push_back(destination);
        return {};
    }
    void set_menu_bar(std::vector<os::MenuItem> menu) override { menu_bar = std::move(menu); }
    void show_popup_menu(std::vector<os::MenuItem> menu, os::WindowPoint) override {
        popup = std::move(menu);
    }
    void set_bar(std::optional<os::BarView> view) override { bar = std::move(view); }
    std::optional<os::WindowPoint> cursor_position() override { return cursor; }
    bool is_focused() override { return focused; }
    bool is_minimised() override { return minimised; }
    void minimise() override { ++minimise_calls; }
    Status set_fullscreen(bool on) override {
        if (fail_fullscreen) {
            return fail("нет монитора");
        }
        is_fullscreen = on;
        return {};
    }
    Status set_keyboard_grab(bool on) override {
        grabbed = on;
        return {};
    }
    bool caps_lock_on() override { return caps_lock; }
    os::KeyboardLayout& keyboard_layout() override { return layout; }
    bool ask_yes_no(const std::string&, const std::string& text) override {
        questions.push_back(text);
        return answer_yes;
    }
    void show_warning(const std::string&, const std::string& text) override {
        warnings.push_back(text);
        if (warnings_sink) {
            warnings_sink->push_back(text);
        }
    }
};

// The text of a menu's items, with sub-menus as "text/child".
inline std::vector<std::string> menu_texts(const std::vector<os::MenuItem>& menu) {
    std::vector<std::string> out;
    for (const os::MenuItem& item : menu) {
        if (item.kind == os::MenuItem::Kind::Separator) {
            out.push_back("-");
        } else {
            out.push_back(item.text);
        }
    }
    return out;
}

}  // namespace quorvane::test
