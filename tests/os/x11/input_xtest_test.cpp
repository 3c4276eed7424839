// XTest injection against a real X server: a test window records what arrives.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "os/input_local.h"
#include "os/x11/input_xtest_devices.h"
#include "os/x11/input_xtest_presence.h"
#include "os/x11/x_connection.h"
#include "support/x11/x_input_recorder.h"
#include "support/xvfb.h"

namespace quorvane::os {
namespace {

using quorvane::proto::InputEvent;
using quorvane::proto::MouseButtonKind;
using test::XInputRecord;
using Type = test::XInputRecord::Type;

class XtestInjection : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        // The window covers the right-hand "monitor" of a 1280x720 screen split in two.
        recorder_ = test::XInputRecorder::open(xvfb_.display(), 640, 0, 640, 720);
        ASSERT_NE(recorder_, nullptr);
        auto opened = open_xtest_input(xvfb_.display());
        ASSERT_TRUE(opened) << opened.error().full();
        input_ = std::move(*opened);
    }

    void inject(const std::vector<InputEvent>& events) {
        for (const auto& event : events) {
            auto status = input_->inject(event, monitor_);
            ASSERT_TRUE(status) << status.error().full();
        }
    }

    // Reads until `presses` presses of the kind and as many releases have arrived.
    std::vector<XInputRecord> read_presses(size_t presses, Type type = Type::KeyPress) {
        Type release = type == Type::KeyPress ? Type::KeyRelease : Type::ButtonRelease;
        return recorder_->read_until([&](const auto& records) {
            return test::count_of(records, type) >= presses &&
                   test::count_of(records, release) >= presses;
        });
    }

    // Unicode down and up for each UTF-16 unit, as a viewer types.
    static std::vector<InputEvent> typed(std::u16string_view text) {
        std::vector<InputEvent> events;
        for (char16_t unit : text) {
            events.push_back(InputEvent::Unicode{unit, true});
            events.push_back(InputEvent::Unicode{unit, false});
        }
        return events;
    }

    test::Xvfb xvfb_{1280, 720};
    std::unique_ptr<test::XInputRecorder> recorder_;
    std::unique_ptr<LocalInput> input_;
    TargetRect monitor_{640, 0, 1280, 720};
};

TEST_F(XtestInjection, ClicksLandInTheTargetMonitor) {
    inject({InputEvent::MouseMove{0, 0}, InputEvent::MouseButton{MouseButtonKind::Left{}, true},
            InputEvent::MouseButton{MouseButtonKind::Left{}, false},
            InputEvent::MouseMove{65535, 65535},
            InputEvent::MouseButton{MouseButtonKind::Right{}, true},
            InputEvent::MouseButton{MouseButtonKind::Right{}, false},
            InputEvent::MouseButton{MouseButtonKind::X2{}, true},
            InputEvent::MouseButton{MouseButtonKind::X2{}, false}});
    auto records = read_presses(3, Type::ButtonPress);
    std::vector<XInputRecord> presses;
    for (const auto& record : records) {
        if (record.type == Type::ButtonPress) {
            presses.push_back(record);
        }
    }
    ASSERT_EQ(presses.size(), 3u);
    EXPECT_EQ(presses[0].detail, 1u);
    EXPECT_EQ(presses[0].root_x, 640);
    EXPECT_EQ(presses[0].root_y, 0);
    EXPECT_EQ(presses[1].detail, 3u);
    EXPECT_EQ(presses[1].root_x, 1279);
    EXPECT_EQ(presses[1].root_y, 719);
    EXPECT_EQ(presses[2].detail, 9u);
}

TEST_F(XtestInjection, WheelNotchesArriveAsButtons4To7) {
    inject({InputEvent::MouseMove{32768, 32768}, InputEvent::Wheel{0, 240},
            InputEvent::Wheel{-120, -120}});
    auto records = read_presses(4, Type::ButtonPress);
    std::vector<uint32_t> buttons;
    for (const auto& record : records) {
        if (record.type == Type::ButtonPress) {
            buttons.push_back(record.detail);
        }
    }
    EXPECT_EQ(buttons, (std::vector<uint32_t>{4, 4, 5, 6}));
}

TEST_F(XtestInjection, ScanCodeKeysTypeTheirKeys) {
    inject({InputEvent::Key{0x1E, false, true},  // a
            InputEvent::Key{0x1E, false, false},
            InputEvent::Key{0x2A, false, true},  // left Shift held
            InputEvent::Key{0x1E, false, true},  // A
            InputEvent::Key{0x1E, false, false}, InputEvent::Key{0x2A, false, false},
            InputEvent::Key{0x1C, false, true},  // Return
            InputEvent::Key{0x1C, false, false},
            InputEvent::Key{0x1D, true, true},                                      // right Control
            InputEvent::Key{0x1D, true, false}, InputEvent::Key{0x4B, true, true},  // Left arrow
            InputEvent::Key{0x4B, true, false}});
    auto records = read_presses(6);
    EXPECT_EQ(test::pressed_keysyms(records),
              (std::vector<uint32_t>{'a', 0xFFE1 /* Shift_L */, 'A', 0xFF0D /* Return */,
                                     0xFFE4 /* Control_R */, 0xFF51 /* Left */}));
    EXPECT_EQ(test::count_of(records, Type::KeyRelease), 6u);
}

TEST_F(XtestInjection, UnicodeTextIncludingCyrillicAndSurrogatePairs) {
    inject(typed(u"Привет, мир! é😀"));
    // "Привет, мир! é" is 14 characters and the emoji one more.
    auto records = read_presses(15);
    std::vector<uint32_t> expected;
    for (char32_t c : std::u32string_view(U"Привет, мир! é😀")) {
        expected.push_back(c <= 0xFF ? c : 0x01000000u | c);
    }
    EXPECT_EQ(test::pressed_keysyms(records), expected);
    EXPECT_EQ(test::count_of(records, Type::KeyRelease), 15u);
}

// The key codes whose every key symbol is empty.
std::vector<uint8_t> empty_keycodes(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    std::vector<uint8_t> empty;
    if (reply == nullptr) {
        return empty;
    }
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    for (int i = 0; i < count; ++i) {
        const xcb_keysym_t* row = syms + i * reply->keysyms_per_keycode;
        if (std::all_of(row, row + reply->keysyms_per_keycode, [](auto s) { return s == 0; })) {
            empty.push_back(static_cast<uint8_t>(setup->min_keycode + i));
        }
    }
    free(reply);
    return empty;
}

TEST_F(XtestInjection, ClosingGivesTheSpareKeyCodesBack) {
    auto before = empty_keycodes(recorder_->connection());
    ASSERT_FALSE(before.empty());
    inject(typed(u"жё"));
    read_presses(2);
    EXPECT_NE(empty_keycodes(recorder_->connection()), before);
    input_.reset();
    EXPECT_EQ(empty_keycodes(recorder_->connection()), before);
}

TEST_F(XtestInjection, AKeyCodeTakenOverByAnotherClientIsLeftAlone) {
    inject(typed(u"ж"));
    auto first = read_presses(1);
    ASSERT_EQ(test::pressed_keysyms(first), std::vector<uint32_t>{0x01000436});
    auto taken = static_cast<uint8_t>(first[0].detail);
    // Another client gives that key code a key of its own (F13 in every column).
    xcb_connection_t* other = recorder_->connection();
    const xcb_setup_t* setup = xcb_get_setup(other);
    auto* mapping = xcb_get_keyboard_mapping_reply(
        other, xcb_get_keyboard_mapping(other, setup->min_keycode, 1), nullptr);
    ASSERT_NE(mapping, nullptr);
    std::vector<xcb_keysym_t> f13(mapping->keysyms_per_keycode, 0xFFCA);
    xcb_change_keyboard_mapping(other, 1, taken, mapping->keysyms_per_keycode, f13.data());
    free(mapping);
    free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));  // a round trip
    inject(typed(u"ж"));
    auto second = read_presses(1);
    ASSERT_EQ(test::pressed_keysyms(second), std::vector<uint32_t>{0x01000436});
    EXPECT_NE(second[0].detail, taken);
    input_.reset();
    auto empty = empty_keycodes(recorder_->connection());
    EXPECT_EQ(std::count(empty.begin(), empty.end(), taken), 0);
}

TEST_F(XtestInjection, LongTextReusesTheSpareKeyCodes) {
    // More distinct characters than the keymap has spare key codes, read by a client that
    // keeps up with the typing.
    std::u16string text = u"абвгдеёжзийклмнопрстуфхцчшщъыьэюя";
    for (char16_t c : text) {
        inject(typed(std::u16string(1, c)));
        auto records = read_presses(1);
        EXPECT_EQ(test::pressed_keysyms(records), std::vector<uint32_t>{0x01000000u | c});
    }
}

TEST_F(XtestInjection, OurOwnEventsComeFromAnXtestDevice) {
    inject({InputEvent::MouseMove{100, 100}, InputEvent::Key{0x1E, false, true},
            InputEvent::Key{0x1E, false, false}});
    auto records = read_presses(1);
    ASSERT_FALSE(records.empty());
    auto filter = XtestDeviceFilter::open(xvfb_.display());
    ASSERT_TRUE(filter) << filter.error().full();
    for (const auto& record : records) {
        EXPECT_TRUE(filter->is_xtest_device(record.sourceid)) << record.sourceid;
    }
    // The master devices (2 and 3 on every server) are not XTEST devices, nor is a device
    // that does not exist.
    EXPECT_FALSE(filter->is_xtest_device(2));
    EXPECT_FALSE(filter->is_xtest_device(3));
    EXPECT_FALSE(filter->is_xtest_device(200));
    // A filter on the window's own connection answers the same.
    XtestDeviceFilter borrowed(recorder_->connection());
    EXPECT_TRUE(borrowed.is_xtest_device(records.front().sourceid));
    EXPECT_FALSE(borrowed.is_xtest_device(3));
}

// A connection that watches for injectors of ours, as a window's input reader does.
class InjectorWatch {
  public:
    explicit InjectorWatch(const std::string& display)
        : connection_(connect_x_display(display, nullptr).value()),
          presence_(connection_.get(), root(connection_.get())) {}

    static xcb_window_t root(xcb_connection_t* c) {
        return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }

    // Handles events until presence is `expected`; false when it is not within a long while.
    bool wait_until(bool expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (presence_.present() != expected) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            handle_queued();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Presence once everything the server did for `other` so far has reached the watch.
    bool present_after(xcb_connection_t* other) {
        round_trip(other);
        round_trip(connection_.get());
        handle_queued();
        return presence_.present();
    }

  private:
    static void round_trip(xcb_connection_t* c) {
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    void handle_queued() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
            presence_.handle(event);
            free(event);
        }
    }

    XcbConnectionPtr connection_;
    XInjectorPresence presence_;
};

// A sign on a connection of its own.
struct SignOnConnection {
    XcbConnectionPtr connection;
    std::optional<XInjectorSign> sign;  // goes before the connection
};

Result<SignOnConnection> claim_sign(const std::string& display) {
    XcbConnectionPtr connection = QV_TRY(connect_x_display(display, nullptr));
    xcb_connection_t* c = connection.get();
    XInjectorSign sign = QV_TRY(XInjectorSign::claim(c, InjectorWatch::root(c)));
    return SignOnConnection{std::move(connection), std::move(sign)};
}

TEST(XtestInjectorSign, IsSeenWhileSomeInjectorLivesAndGoesWithTheLastOne) {
    test::Xvfb xvfb(320, 240);
    ASSERT_TRUE(xvfb.ok());
    InjectorWatch watch(xvfb.display());
    ASSERT_TRUE(watch.wait_until(false));

    // An injector says so from its start to its end.
    auto injector = open_xtest_input(xvfb.display());
    ASSERT_TRUE(injector) << injector.error().full();
    EXPECT_TRUE(watch.wait_until(true));
    injector->reset();
    EXPECT_TRUE(watch.wait_until(false));

    // Each sign takes a selection of its own: one going leaves the other in place, and a
    // freed selection is taken again.
    auto first = claim_sign(xvfb.display());
    auto second = claim_sign(xvfb.display());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->sign->index(), 0U);
    EXPECT_EQ(second->sign->index(), 1U);
    first->sign.reset();
    EXPECT_TRUE(watch.present_after(first->connection.get()));
    second->sign.reset();
    EXPECT_FALSE(watch.present_after(second->connection.get()));
    auto third = claim_sign(xvfb.display());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->sign->index(), 0U);
    EXPECT_TRUE(watch.present_after(third->connection.get()));
    third->sign.reset();
    EXPECT_TRUE(watch.wait_until(false));

    // A process that dies takes its sign along.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto sign = claim_sign(xvfb.display());
        const char byte = sign ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(byte, 'y');
    EXPECT_TRUE(watch.wait_until(true));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(watch.wait_until(false));
}

TEST(XtestInjectorSign, AllSelectionsTakenIsAnError) {
    test::Xvfb xvfb(320, 240);
    ASSERT_TRUE(xvfb.ok());
    std::vector<SignOnConnection> signs;
    for (size_t i = 0; i < kInjectorSelections; ++i) {
        auto sign = claim_sign(xvfb.display());
        ASSERT_TRUE(sign) << sign.error().full();
        signs.push_back(std::move(*sign));
    }
    EXPECT_FALSE(claim_sign(xvfb.display()));
    // The injector itself still works without one.
    EXPECT_TRUE(open_xtest_input(xvfb.display()));
}

TEST(XtestInput, NoDisplayIsAnError) {
    EXPECT_FALSE(open_xtest_input(":9999"));
    EXPECT_FALSE(XtestDeviceFilter::open(":9999"));
}

}  // namespace
}  // namespace quorvane::os
