// The real prompt child on Xvfb: `quorvane __reconnect-password` shows its window, takes what
// is typed through XTest, and answers on standard output; the parent side reads it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "common/runtime/runtime.h"
#include "desktop/password_prompt/ask_new_password.h"
#include "os/input_local.h"
#include "os/linux/child_process.h"
#include "support/desktop/run_binary.h"
#include "support/scoped_env.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using quorvane::proto::InputEvent;

// Waits until a top-level window is mapped and has the keyboard focus.
bool wait_focused(XWindowShot& window, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (window.find_window() && window.focused()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

enum class Ending { Enter, Escape, CloseBox };

class PromptWindowX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        auto opened = os::open_xtest_input(xvfb_.display());
        ASSERT_TRUE(opened) << opened.error().full();
        input_ = std::move(*opened);
    }

    void inject(const InputEvent& event) {
        auto status = input_->inject(event, os::TargetRect{0, 0, 1280, 720});
        ASSERT_TRUE(status) << status.error().full();
    }

    // Characters are typed through key codes the injector maps to them on first use. A GLFW
    // window may look a key up in a keymap it has not refreshed yet and drop the character,
    // so `put_on_keymap` types them once before the window exists; the window then starts
    // with a keymap that already holds them.
    void put_on_keymap(std::u16string_view text) { type(text); }

    void type(std::u16string_view text) {
        for (char16_t unit : text) {
            inject(InputEvent::Unicode{unit, true});
            inject(InputEvent::Unicode{unit, false});
        }
    }

    void end(XWindowShot& window, Ending ending) {
        switch (ending) {
            case Ending::Enter:
                inject(InputEvent::Key{0x1C, false, true});
                inject(InputEvent::Key{0x1C, false, false});
                break;
            case Ending::Escape:
                inject(InputEvent::Key{0x01, false, true});
                inject(InputEvent::Key{0x01, false, false});
                break;
            case Ending::CloseBox:
                window.request_close();
                break;
        }
    }

    Xvfb xvfb_{1280, 720};
    std::unique_ptr<os::LocalInput> input_;
};

TEST_F(PromptWindowX11, TheChildAnswersWhatWasTypedOrNull) {
    struct Case {
        std::string name;
        std::u16string typed;
        std::vector<Ending> endings;
        std::string out;
    };
    const Case cases[] = {
        {"Enter", u" Пароль Ab1 ", {Ending::Enter}, "\" Пароль Ab1 \""},
        {"Escape", u"secret", {Ending::Escape}, "null"},
        {"close box", u"secret", {Ending::CloseBox}, "null"},
        {"blanks: Enter does nothing", u"  ", {Ending::Enter, Ending::Escape}, "null"},
    };
    for (const Case& c : cases) {
        put_on_keymap(c.typed);
        auto child = std::async(std::launch::async, [&] {
            return run_quorvane({"__reconnect-password"}, {{"DISPLAY", xvfb_.display()}});
        });
        XWindowShot window(xvfb_.display());
        ASSERT_TRUE(wait_focused(window)) << c.name;
        if (&c == &cases[0]) {
            EXPECT_EQ(window.title(), "Quorvane — новый пароль");
            EXPECT_EQ(window.size(), (std::pair<uint16_t, uint16_t>{440, 210}));
            EXPECT_EQ(window.size_limits(), (std::array<int32_t, 4>{440, 210, 440, 210}));
        }
        type(c.typed);
        for (Ending ending : c.endings) {
            end(window, ending);
        }
        ASSERT_EQ(child.wait_for(20s), std::future_status::ready) << c.name;
        ProgramRun run = child.get();
        EXPECT_EQ(run.exit_code, 0) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
    }
}

TEST_F(PromptWindowX11, TheParentReadsTheTypedPassword) {
    const std::u16string password = u"ключ \"a\\b\"";
    put_on_keymap(password);
    ScopedEnv display("DISPLAY", xvfb_.display());
    auto asked = std::async(std::launch::async, [] {
        Runtime runtime(RuntimeFlavor::CurrentThread);
        return runtime.block_on(password_prompt::ask_new_password(QUORVANE_BINARY));
    });
    XWindowShot window(xvfb_.display());
    ASSERT_TRUE(wait_focused(window));
    type(password);
    end(window, Ending::Enter);
    ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
    auto answer = asked.get();
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(*answer, std::optional<std::string>("ключ \"a\\b\""));
}

// A parent that went away before the answer: the write fails and the child ends with code 1
// (not killed by SIGPIPE).
TEST_F(PromptWindowX11, AnAnswerNobodyReadsEndsWithCodeOne) {
    ScopedEnv display("DISPLAY", xvfb_.display());
    auto shell = std::async(std::launch::async, [] {
        Runtime runtime(RuntimeFlavor::CurrentThread);
        return runtime.block_on(os::run_child_for_output(
            "/bin/bash",
            {"bash", "-c", R"("$0" __reconnect-password | true; echo "${PIPESTATUS[0]}")",
             QUORVANE_BINARY}));
    });
    XWindowShot window(xvfb_.display());
    ASSERT_TRUE(wait_focused(window));
    end(window, Ending::Escape);
    ASSERT_EQ(shell.wait_for(20s), std::future_status::ready);
    auto ran = shell.get();
    ASSERT_TRUE(ran) << ran.error().full();
    EXPECT_EQ(ran->output, "1\n");
}

TEST(PromptWithoutDisplay, EndsWithCodeOneAndWritesNothing) {
    ProgramRun run = run_quorvane({"__reconnect-password"}, {{"DISPLAY", ""}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace quorvane::test
