/*
 * Checks how gamepad states become a virtual pad on a bus, and what remains when a step fails. The
 * fixture tests script a fake bus through a shared state object, apply a state, then read the
 * plugged pads, reports and open devices back from that same object. The pad lives in a slot that
 * stays null until the first state that is not neutral, and is filled only once the bus is found,
 * a serial is taken and the pad is ready. Emptying the slot ends the pad. The final test takes the
 * same path over the uinput bus, with a node in a temporary folder.
 */
#include "desktop/gamepad/virtual_gamepad.h"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/gamepad/gamepad_error.h"
#include "support/os/gamepad_fake_bus.h"
#include "support/temp_dir.h"

namespace quorvane::gamepad {
namespace {

// One button bit is enough to make the state differ from neutral, so applying it to an empty slot
// creates a pad.
const GamepadState kPressedA{0x1000, 0, 0, 0, 0, 0, 0};
const std::string kHint = kGamepadDriverHint;

class VirtualGamepadTest : public ::testing::Test {
  protected:
    // Repeated calls act on the same slot, as the states of one session do: the first pressed
    // state creates the pad and later ones only report to it.
    Status apply(const GamepadState& state) { return apply_gamepad_state(bus_, slot_, state); }

    // The order of these members matters. They are destroyed in reverse, so a pad still in slot_
    // goes first, while the bus it reports to and unplugs from exists.
    std::shared_ptr<os::FakeGamepadBusState> state_ = std::make_shared<os::FakeGamepadBusState>();
    os::FakeGamepadBus bus_{state_};
    std::unique_ptr<VirtualGamepad> slot_;
};

TEST_F(VirtualGamepadTest, ANeutralFirstStateCreatesNothing) {
    ASSERT_TRUE(apply(GamepadState{}));
    EXPECT_EQ(slot_, nullptr);
    EXPECT_EQ(state_->open_devices, 0);
    EXPECT_TRUE(state_->reports.empty());
}

TEST_F(VirtualGamepadTest, PlugsInAnXbox360PadAndPassesTheStateOn) {
    ASSERT_TRUE(apply(GamepadState{0xFFFF, 10, 255, -32768, 32767, 5, -5}));
    ASSERT_NE(slot_, nullptr);
    EXPECT_EQ(slot_->serial(), 1u);
    EXPECT_EQ(state_->plugged.at(1), (os::GamepadTarget{1, 0x045E, 0x028E}));
    // Bits 0x0400 and 0x0800 never reach the bus.
    ASSERT_EQ(state_->reports.size(), 1u);
    // 0xFFFF without 0x0C00 is 0xF3FF. The triggers and sticks pass unchanged, the extremes -32768
    // and 32767 included.
    EXPECT_EQ(state_->reports[0].second, (os::XusbReport{0xF3FF, 10, 255, -32768, 32767, 5, -5}));
    // A neutral state of an existing pad is reported like any other.
    ASSERT_TRUE(apply(GamepadState{}));
    EXPECT_EQ(state_->reports.back().second, os::XusbReport{});
}

TEST_F(VirtualGamepadTest, TakesTheFirstFreeSerial) {
    state_->taken_serials = {1, 2};
    ASSERT_TRUE(apply(kPressedA));
    EXPECT_EQ(slot_->serial(), 3u);
    // A second session's pad gets the next one.
    std::unique_ptr<VirtualGamepad> second;
    // The first pad still holds serial 3, so the search on the shared bus moves on to 4.
    ASSERT_TRUE(apply_gamepad_state(bus_, second, kPressedA));
    EXPECT_EQ(second->serial(), 4u);
}

TEST_F(VirtualGamepadTest, AnOlderBusWithoutTheReadyWaitStillGetsItsPad) {
    // EINVAL from the ready wait means that the bus does not know the request, and the pad is
    // kept. Other errors, such as the EIO scripted further down, make the creation fail.
    state_->ready_error = EINVAL;
    ASSERT_TRUE(apply(kPressedA));
    EXPECT_NE(slot_, nullptr);
}

TEST_F(VirtualGamepadTest, TheSessionEndLeavesANeutralReportAndNoTarget) {
    ASSERT_TRUE(apply(kPressedA));
    // Destroying the pad does the whole farewell: a neutral report, so that no button stays held,
    // then the unplugging and the closing of the device.
    slot_.reset();
    EXPECT_EQ(state_->reports.back().second, os::XusbReport{});
    EXPECT_TRUE(state_->plugged.empty());
    EXPECT_EQ(state_->unplugged, std::vector<uint32_t>{1});
    EXPECT_EQ(state_->open_devices, 0);
}

TEST_F(VirtualGamepadTest, FindingTheBusFailsWithTheDriverHint) {
    struct Case {
        const char* name;
        std::function<void(os::FakeGamepadBusState&)> script;
        std::string full;
    };
    // The number that ends a text is the errno value of the scripted failure: EIO is 5, EACCES 13
    // and EPERM 1.
    const Case cases[] = {
        {"no interface", [](auto& s) { s.interfaces.clear(); }, kHint + ": bus not found"},
        {"listing fails", [](auto& s) { s.list_error = EIO; }, kHint + ": win error: 5"},
        {"access refused", [](auto& s) { s.open_errors["fake-bus"] = EACCES; },
         kHint + ": bus access failed: 13"},
        {"old version", [](auto& s) { s.wrong_version.insert("fake-bus"); },
         kHint + ": bus version mismatch"},
        // The last interface's failure is the one reported.
        {"two interfaces",
         [](auto& s) {
             s.interfaces = {"a", "b"};
             s.wrong_version.insert("a");
             s.open_errors["b"] = EPERM;
         },
         kHint + ": bus access failed: 1"},
    };
    for (const auto& c : cases) {
        // Each case gets its own state, so one script's errors cannot leak into the next case.
        auto state = std::make_shared<os::FakeGamepadBusState>();
        c.script(*state);
        os::FakeGamepadBus bus(state);
        std::unique_ptr<VirtualGamepad> slot;
        Status status = apply_gamepad_state(bus, slot, kPressedA);
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error().full(), c.full) << c.name;
        EXPECT_TRUE(status.error().is(quorvane::gamepad::kGamepadError)) << c.name;
        EXPECT_EQ(slot, nullptr) << c.name;
        // The version is checked on an opened device, so a rejected bus has to be closed again as
        // well.
        EXPECT_EQ(state->open_devices, 0) << c.name;
    }
}

TEST_F(VirtualGamepadTest, AFailedCreationLeavesNothingBehindAndIsRetried) {
    state_->plug_error = EBUSY;
    Status status = apply(kPressedA);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().full(), "Не удалось подключить виртуальный геймпад: no free slot");
    // EBUSY means that the serial is taken, so creation tries the next one. Serials run from 1 to
    // 0xFFFE, which makes 65534 attempts before it gives up.
    EXPECT_EQ(state_->plug_attempts, 0xFFFE);
    EXPECT_EQ(state_->open_devices, 0);
    EXPECT_EQ(slot_, nullptr);

    // Now plugging works but the ready wait fails, so there is already a pad on the bus to take
    // back.
    state_->plug_error = 0;
    state_->ready_error = EIO;
    status = apply(kPressedA);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().full(), "win error: 5");
    EXPECT_TRUE(state_->plugged.empty());  // the pad that never became ready is unplugged
    EXPECT_TRUE(state_->reports.empty());
    EXPECT_EQ(state_->open_devices, 0);

    state_->ready_error = 0;
    // The same slot is used again: the two failures left it null, so this call starts a creation
    // from the beginning.
    EXPECT_TRUE(apply(kPressedA));
    EXPECT_NE(slot_, nullptr);
}

TEST_F(VirtualGamepadTest, ReportErrors) {
    ASSERT_TRUE(apply(kPressedA));
    // ENODEV has a meaning of its own here, a pad that is not ready; EIO falls through to the
    // general text with its number.
    state_->report_error = ENODEV;
    EXPECT_EQ(apply(kPressedA).error().full(), "target not ready");
    state_->report_error = EIO;
    EXPECT_EQ(apply(kPressedA).error().full(), "win error: 5");
}

// The debug form is the variant's name, followed by the code in brackets only for variants that
// carry one.
TEST(GamepadError, TextsAndDebugForms) {
    using V = GamepadError::Variant;
    EXPECT_EQ((GamepadError{V::WinError, 87}.text()), "win error: 87");
    EXPECT_EQ((GamepadError{V::WinError, 87}.debug()), "WinError(87)");
    EXPECT_EQ((GamepadError{V::BusAccessFailed, 5}.debug()), "BusAccessFailed(5)");
    EXPECT_EQ((GamepadError{V::UserIndexOutOfRange}.text()), "user index out of range");
    EXPECT_EQ((GamepadError{V::OperationAborted}.debug()), "OperationAborted");
    EXPECT_EQ((GamepadError{V::AlreadyConnected}.text()), "already connected");
}

// The uinput bus as it is on this machine: no /dev/uinput.
TEST(UinputGamepadBus, AMissingNodeIsBusNotFound) {
    test::TempDir dir;
    // The node's path is inside an empty temporary folder, so the result does not depend on
    // whether the machine has a real one.
    auto bus = os::uinput_gamepad_bus({(dir.path() / "uinput").string()});
    std::unique_ptr<VirtualGamepad> slot;
    Status status = apply_gamepad_state(*bus, slot, kPressedA);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().full(), kHint + ": bus not found");
    // A node that is not uinput fails the version check.
    std::ofstream((dir.path() / "uinput").string()) << "";
    status = apply_gamepad_state(*bus, slot, kPressedA);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().full(), kHint + ": bus version mismatch");
}

}  // namespace
}  // namespace quorvane::gamepad
