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
#include "os/child_process.h"
#include "os/input_local.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/xvfb.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using quorvane_proto::InputEvent;

struct Freed {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed>;

// The prompt's window as another X client sees it.
class PromptWindowView {
  public:
    explicit PromptWindowView(const std::string& display)
        : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~PromptWindowView() { xcb_disconnect(c_); }

    // Waits until a top-level window is mapped and has the keyboard focus.
    bool wait_focused(std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (find_window() && focused()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string title() {
        xcb_atom_t name = atom("_NET_WM_NAME");
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window_, name, atom("UTF8_STRING"), 0, 256), nullptr));
        if (!reply) {
            return {};
        }
        const char* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
        return std::string(value, static_cast<size_t>(xcb_get_property_value_length(reply.get())));
    }

    std::pair<uint16_t, uint16_t> size() {
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr));
        return geometry ? std::pair{geometry->width, geometry->height}
                        : std::pair<uint16_t, uint16_t>{};
    }

    // The size limits asked of a window manager: (min width, min height, max width, max height).
    std::array<int32_t, 4> size_limits() {
        Reply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(c_,
                                   xcb_get_property(c_, 0, window_, XCB_ATOM_WM_NORMAL_HINTS,
                                                    XCB_ATOM_WM_SIZE_HINTS, 0, 18),
                                   nullptr));
        if (!reply || xcb_get_property_value_length(reply.get()) < 9 * 4) {
            return {};
        }
        const auto* hints = static_cast<const int32_t*>(xcb_get_property_value(reply.get()));
        return {hints[5], hints[6], hints[7], hints[8]};
    }

    // What a window manager sends when its close box is clicked.
    void click_close_box() {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window_;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char*>(&event));
        xcb_flush(c_);
    }

  private:
    bool find_window() {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c_, xcb_query_tree(c_, screen->root), nullptr));
        if (!tree) {
            return false;
        }
        xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
                c_, xcb_get_window_attributes(c_, children[i]), nullptr));
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
                window_ = children[i];
                return true;
            }
        }
        return false;
    }

    bool focused() {
        Reply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        return focus && focus->focus == window_;
    }

    xcb_atom_t atom(const char* name) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    xcb_connection_t* c_;
    xcb_window_t window_ = XCB_NONE;
};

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

    void end(PromptWindowView& window, Ending ending) {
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
                window.click_close_box();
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
        PromptWindowView window(xvfb_.display());
        ASSERT_TRUE(window.wait_focused()) << c.name;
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
    PromptWindowView window(xvfb_.display());
    ASSERT_TRUE(window.wait_focused());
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
    PromptWindowView window(xvfb_.display());
    ASSERT_TRUE(window.wait_focused());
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
