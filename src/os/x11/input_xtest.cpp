// Injection through the XTest extension. Characters are typed through spare key codes (codes
// the keymap leaves empty) mapped to the character's key symbol for the key press. Clients
// look a key symbol up when they handle the event, after the server has long moved on, so a
// mapping stays in place after the release until its key code is needed for another
// character or the injector closes, and a key code is not mapped anew within a short while
// of its last use: a burst of characters waits rather than reach a client as the wrong ones.
// While it lives, the injector says so on its display (see input_xtest_presence.h), so that
// windows of ours there do not take its keys for the user's.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "os/input_keysyms.h"
#include "os/input_local.h"
#include "os/input_translator.h"
#include "os/x11/input_xtest_presence.h"
#include "os/x11/x_connection.h"

namespace quorvane::os {
namespace {

// How many spare key codes carry characters at most.
constexpr size_t kSpareKeycodes = 32;
// How long a key code keeps its character after its last press or release.
constexpr std::chrono::milliseconds kRemapGuard{100};
// Key code 8 is evdev's "no key"; clients may ignore it.
constexpr uint8_t kFirstUsableKeycode = 9;

int16_t to_x_coordinate(int32_t value) {
    return static_cast<int16_t>(std::clamp<int32_t>(value, std::numeric_limits<int16_t>::min(),
                                                    std::numeric_limits<int16_t>::max()));
}

class XtestInput final : public LocalInput {
  public:
    XtestInput(XcbConnectionPtr connection, xcb_window_t root)
        : connection_(std::move(connection)), root_(root) {}

    ~XtestInput() override { restore_spare_keycodes(); }

    Status init() {
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c(), &xcb_test_id);
        if (xtest == nullptr || xtest->present == 0) {
            return fail("на дисплее X нет расширения XTEST", ErrorKind::Unsupported);
        }
        // Before the first event: a window of ours on this display must know whose it is.
        auto sign = XInjectorSign::claim(c(), root_);
        if (sign) {
            sign_.emplace(std::move(*sign));
        } else {
            log_warn("quorvane::win::input", "ввод на дисплее X идёт без отметки: {}",
                     sign.error().full());
        }
        return find_spare_keycodes();
    }

    Status inject(const quorvane::proto::InputEvent& event, const TargetRect& target) override {
        if (xcb_connection_has_error(c()) != 0) {
            return fail("соединение с дисплеем X разорвано", ErrorKind::Closed);
        }
        for (const InputAction& action : translator_.translate(event, target)) {
            QV_TRY(std::visit([this](const auto& value) { return perform(value); }, action));
        }
        return {};
    }

  private:
    struct SpareKey {
        uint8_t keycode = 0;
        uint32_t keysym = 0;  // 0 while the key code carries nothing
        bool pressed = false;
        std::chrono::steady_clock::time_point last_use;
    };

    xcb_connection_t* c() const { return connection_.get(); }

    Status fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
        xcb_window_t root = type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE;
        return check_x_request(
            c(), xcb_test_fake_input_checked(c(), type, detail, 0, root, x, y, 0), "XTEST");
    }

    Status perform(const PointerMotion& motion) {
        // Detail 0: an absolute position on the root window.
        return fake(XCB_MOTION_NOTIFY, 0, to_x_coordinate(motion.x), to_x_coordinate(motion.y));
    }
    Status perform(const PointerButton& button) {
        return fake(button.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button.button);
    }
    Status perform(const KeyStroke& key) {
        return fake(key.down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key.keycode);
    }
    Status perform(const TextKey& text) {
        std::optional<uint32_t> keysym = keysym_for_code_point(text.code_point);
        if (!keysym) {
            return {};
        }
        if (!text.down) {
            for (SpareKey& spare : spares_) {
                if (spare.pressed && spare.keysym == *keysym) {
                    spare.pressed = false;
                    spare.last_use = std::chrono::steady_clock::now();
                    return fake(XCB_KEY_RELEASE, spare.keycode);
                }
            }
            return {};
        }
        SpareKey* spare = QV_TRY(spare_for(*keysym));
        spare->pressed = true;
        spare->last_use = std::chrono::steady_clock::now();
        return fake(XCB_KEY_PRESS, spare->keycode);
    }

    // A spare key code that carries `keysym`: one that already does, else the least recently
    // used one that is not held down, mapped anew.
    Result<SpareKey*> spare_for(uint32_t keysym) {
        bool searched_again = false;
        while (true) {
            SpareKey* chosen = nullptr;
            for (SpareKey& spare : spares_) {
                if (spare.keysym == keysym) {
                    chosen = &spare;
                    break;
                }
            }
            if (chosen == nullptr) {
                for (SpareKey& spare : spares_) {
                    if (!spare.pressed &&
                        (chosen == nullptr || spare.last_use < chosen->last_use)) {
                        chosen = &spare;
                    }
                }
            }
            if (chosen == nullptr && spares_.empty() && !searched_again) {
                // Every spare was taken over: the keymap changed, look at it afresh.
                searched_again = true;
                QV_TRY(find_spare_keycodes());
                continue;
            }
            if (chosen == nullptr) {
                if (spares_.empty()) {
                    return fail("в раскладке дисплея X нет свободного кода клавиши",
                                ErrorKind::Unsupported);
                }
                return fail("все свободные коды клавиш заняты нажатыми символами");
            }
            // Someone else (a keymap reload, another program) may have taken the key code;
            // such a code is dropped from the spares and the search goes on.
            bool ours = QV_TRY(still_ours(*chosen));
            if (!ours) {
                spares_.erase(spares_.begin() + (chosen - spares_.data()));
                continue;
            }
            if (chosen->keysym != keysym) {
                if (chosen->keysym != 0) {
                    std::this_thread::sleep_until(chosen->last_use + kRemapGuard);
                }
                QV_TRY(map_keycode(chosen->keycode, keysym));
                chosen->keysym = keysym;
            }
            return chosen;
        }
    }

    Result<bool> still_ours(const SpareKey& spare) {
        auto cookie = xcb_get_keyboard_mapping(c(), spare.keycode, 1);
        xcb_generic_error_t* raw_error = nullptr;
        XcbReply<xcb_get_keyboard_mapping_reply_t> reply(
            xcb_get_keyboard_mapping_reply(c(), cookie, &raw_error));
        XcbReply<xcb_generic_error_t> error(raw_error);
        if (!reply) {
            return fail(x_request_error(c(), "раскладка клавиатуры X", error.get()));
        }
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        int count = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        return std::all_of(syms, syms + count, [&](xcb_keysym_t sym) {
            return sym == spare.keysym || sym == XCB_NO_SYMBOL;
        });
    }

    Status map_keycode(uint8_t keycode, uint32_t keysym) {
        // Every column carries the symbol, so Shift, Lock and the layout group change nothing.
        std::vector<xcb_keysym_t> syms(keysyms_per_keycode_, keysym);
        return check_x_request(
            c(),
            xcb_change_keyboard_mapping_checked(c(), 1, keycode, keysyms_per_keycode_, syms.data()),
            "раскладка клавиатуры X");
    }

    Status find_spare_keycodes() {
        const xcb_setup_t* setup = xcb_get_setup(c());
        uint8_t first = std::max<uint8_t>(setup->min_keycode, kFirstUsableKeycode);
        uint8_t last = setup->max_keycode;
        if (last < first) {
            return {};
        }
        auto count = static_cast<uint8_t>(last - first + 1);
        auto cookie = xcb_get_keyboard_mapping(c(), first, count);
        xcb_generic_error_t* raw_error = nullptr;
        XcbReply<xcb_get_keyboard_mapping_reply_t> reply(
            xcb_get_keyboard_mapping_reply(c(), cookie, &raw_error));
        XcbReply<xcb_generic_error_t> error(raw_error);
        if (!reply) {
            return fail(x_request_error(c(), "раскладка клавиатуры X", error.get()));
        }
        keysyms_per_keycode_ = std::max<uint8_t>(reply->keysyms_per_keycode, 1);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        // The highest codes first: keyboards rarely have keys there.
        for (int keycode = last; keycode >= first && spares_.size() < kSpareKeycodes; --keycode) {
            int offset = (keycode - first) * reply->keysyms_per_keycode;
            if (offset + reply->keysyms_per_keycode > length) {
                continue;
            }
            const xcb_keysym_t* row = syms + offset;
            if (std::all_of(row, row + reply->keysyms_per_keycode,
                            [](xcb_keysym_t sym) { return sym == XCB_NO_SYMBOL; })) {
                spares_.push_back(SpareKey{static_cast<uint8_t>(keycode)});
            }
        }
        return {};
    }

    void restore_spare_keycodes() {
        if (xcb_connection_has_error(c()) != 0) {
            return;
        }
        for (SpareKey& spare : spares_) {
            if (spare.pressed) {
                (void)fake(XCB_KEY_RELEASE, spare.keycode);
            }
            if (spare.keysym != 0 && still_ours(spare).value_or(false)) {
                (void)map_keycode(spare.keycode, XCB_NO_SYMBOL);
            }
        }
        xcb_flush(c());
    }

    XcbConnectionPtr connection_;
    xcb_window_t root_;
    std::optional<XInjectorSign> sign_;  // goes before the connection
    InputTranslator translator_;
    std::vector<SpareKey> spares_;
    uint8_t keysyms_per_keycode_ = 1;
};

}  // namespace

Result<std::unique_ptr<LocalInput>> open_xtest_input(const std::string& display) {
    int screen_number = 0;
    XcbConnectionPtr connection = QV_TRY(connect_x_display(display, &screen_number));
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        return failf("у дисплея X «{}» нет экрана {}", display, screen_number);
    }
    auto input = std::make_unique<XtestInput>(std::move(connection), screens.data->root);
    QV_TRY(input->init());
    return std::unique_ptr<LocalInput>(std::move(input));
}

}  // namespace quorvane::os
