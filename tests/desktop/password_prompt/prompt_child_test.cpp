// The child side without a window: the answer's exact bytes, what one frame does with the
// user's input, and the exit codes of `run_password_prompt`.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "desktop/password_prompt/answer_json.h"
#include "desktop/password_prompt/prompt_app.h"
#include "desktop/password_prompt/run_password_prompt.h"
#include "desktop/password_prompt/scripted_prompt_frame.h"

namespace quorvane::password_prompt {
namespace {

using test::FrameInput;
using test::ScriptedPromptFrame;

constexpr const char* kConfirm = "Переподключиться";
constexpr const char* kCancel = "Отмена";

// Compares bytes, not parsed values, so a different but equally valid JSON spelling of the same
// text would fail here.
TEST(PromptAnswer, JsonStringEscapesOnlyWhatJsonNeeds) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"a\"b\\c\td", R"("a\"b\\c\td")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {std::string("x\x01y\x1f", 4) + std::string(1, '\0'), R"("x\u0001y\u001f\u0000")"},
        {"\x0b\x1b", R"("\u000b\u001b")"},
        {"Пароль ёЁ", "\"Пароль ёЁ\""},
        {"del\x7f/é€😀", "\"del\x7f/é€😀\""},
        {"  in ner  ", "\"  in ner  \""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_string(c.text), c.json) << c.json;
    }
    // No answer is the bare word null, while a password spelled null keeps its quotes, so a reader
    // can tell the two apart.
    EXPECT_EQ(prompt_answer_json(std::nullopt), "null");
    EXPECT_EQ(prompt_answer_json(std::string("null")), "\"null\"");
}

// Successive calls to frame() in a test work on the same app_, so typed text, focus and the
// checkbox carry over from one frame to the next.
class PromptFrames : public ::testing::Test {
  protected:
    ScriptedPromptFrame frame(FrameInput input) {
        ScriptedPromptFrame drawn(std::move(input));
        password_prompt_update(app_, drawn);
        return drawn;
    }
    // Returns a copy, which is complete before the temporary from lock() is destroyed. An empty
    // optional means either cancelled or still open, so tests check closed separately.
    std::optional<std::string> answer() { return *app_.answer->lock(); }

    PasswordPromptApp app_ = password_prompt_app_creator(std::make_shared<AnswerSlot>());
};

TEST_F(PromptFrames, FirstFrameLaysOutTheWindowAndTakesTheFocusOnce) {
    auto first = frame({});
    EXPECT_EQ(first.items,
              (std::vector<std::string>{
                  "heading Нужен новый пароль",
                  "label Удалённое устройство ответило, но пароль не подходит. Возможно, он "
                  "изменился.",
                  "space 12", "field", "checkbox Показать пароль",
                  std::string("row button ") + kConfirm, std::string("row button ") + kCancel}));
    EXPECT_TRUE(first.field.take_focus);
    EXPECT_TRUE(first.field.masked);
    EXPECT_EQ(first.field.hint, "Новый пароль");
    EXPECT_FALSE(first.buttons_enabled[kConfirm]);
    EXPECT_TRUE(first.buttons_enabled[kCancel]);
    EXPECT_FALSE(first.closed);

    // The checkbox is drawn below the field: the field shows the text from the next frame.
    auto toggled = frame({.toggle_checkbox = true});
    // Focus is requested in the first frame only; repeating the request would pull it back from
    // the buttons and the checkbox.
    EXPECT_FALSE(toggled.field.take_focus);
    EXPECT_TRUE(toggled.field.masked);
    // This frame draws the text unmasked because of the previous toggle, and its own toggle masks
    // the field again for the frame after it.
    EXPECT_FALSE(frame({.toggle_checkbox = true}).field.masked);
    EXPECT_TRUE(frame({}).field.masked);
}

TEST_F(PromptFrames, ButtonsEnterAndEscape) {
    struct Case {
        std::string name;
        FrameInput input;
        bool confirm_enabled;
        bool closed;
        std::optional<std::string> answer;
        std::string field_after;
    };
    // Blank text, including the wide space U+3000, keeps the confirm button disabled, yet blanks
    // around real text stay in the answer. Confirming empties the field, while cancelling leaves
    // it as typed. When Enter and Escape share a frame, Enter wins: "x" becomes the answer.
    const Case cases[] = {
        {"blanks: Enter does nothing",
         {.typed = " \t\u3000 ", .enter = 2},
         false,
         false,
         std::nullopt,
         " \t\u3000 "},
        {"blanks: Escape closes", {.typed = "   ", .escape = 1}, false, true, std::nullopt, "   "},
        {"blanks: Отмена closes",
         {.typed = "\t", .clicked = {kCancel}},
         false,
         true,
         std::nullopt,
         "\t"},
        {"Enter keeps every blank",
         {.typed = "  pa ss\t ", .enter = 1},
         true,
         true,
         "  pa ss\t ",
         ""},
        {"a click", {.typed = "Пароль1", .clicked = {kConfirm}}, true, true, "Пароль1", ""},
        {"Escape leaves no answer",
         {.typed = "Пароль1", .escape = 1},
         true,
         true,
         std::nullopt,
         "Пароль1"},
        {"Enter and Escape in one frame",
         {.typed = "x", .enter = 1, .escape = 1},
         true,
         true,
         "x",
         ""},
        {"typing alone", {.typed = "x"}, true, false, std::nullopt, "x"},
    };
    for (const Case& c : cases) {
        // A new app and a new slot for each row keep the previous row's text and answer out of
        // this one.
        app_ = password_prompt_app_creator(std::make_shared<AnswerSlot>());
        auto drawn = frame(c.input);
        EXPECT_EQ(drawn.buttons_enabled[kConfirm], c.confirm_enabled) << c.name;
        EXPECT_EQ(drawn.closed, c.closed) << c.name;
        EXPECT_EQ(answer(), c.answer) << c.name;
        EXPECT_EQ(app_.password, c.field_after) << c.name;
    }
}

TEST_F(PromptFrames, EnterActsInAFrameWithoutEditing) {
    // Typed in one frame; Enter arrives later, whatever widget has the focus by then.
    EXPECT_FALSE(frame({.typed = " secret "}).closed);
    EXPECT_FALSE(frame({}).closed);
    auto entered = frame({.enter = 1});
    EXPECT_TRUE(entered.closed);
    EXPECT_EQ(answer(), " secret ");
}

// Runs the frames as a window would, then ends as its close box or a button ends it.
PromptWindowRunner scripted_window(std::vector<FrameInput> frames, Status end = {}) {
    // The options are checked inside the runner, so each test that runs a scripted window also
    // verifies them. With no frames, update is never called and the runner just returns end.
    return [frames = std::move(frames), end](
               const os::PromptWindowOptions& options,
               const std::function<void(os::PromptFrame&)>& update) -> Status {
        EXPECT_EQ(options.title, "Quorvane — новый пароль");
        EXPECT_EQ(options.size, (os::WindowSize{440, 210}));
        EXPECT_FALSE(options.resizable);
        EXPECT_TRUE(options.always_on_top);
        for (const FrameInput& input : frames) {
            ScriptedPromptFrame frame(input);
            update(frame);
            // Frames after the closing one are not played, as a closed window would draw no more.
            if (frame.closed) {
                break;
            }
        }
        return end;
    };
}

std::string read_all(int fd) {
    std::string out;
    char buffer[256];
    ssize_t count = 0;
    // Stops at end of file or on a read error. On a pipe, end of file comes only once every write
    // end is closed; until then this call blocks.
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<size_t>(count));
    }
    return out;
}

TEST(RunPasswordPrompt, WritesOneValueOrNothingAndGivesTheExitCode) {
    struct Case {
        std::string name;
        PromptWindowRunner window;
        int exit_code;
        std::string written;
    };
    // The "close box" row runs out of frames without closing itself, and its unconfirmed "abc" is
    // dropped for null. A runner that fails gives code 1 and writes nothing, not even null.
    const Case cases[] = {
        {"answered", scripted_window({{.typed = " a\"b\\c\x01 "}, {.enter = 1}}), 0,
         R"(" a\"b\\c\u0001 ")"},
        {"cancelled", scripted_window({{.typed = "abc", .escape = 1}}), 0, "null"},
        {"close box", scripted_window({{.typed = "abc"}}), 0, "null"},
        {"no window", scripted_window({}, fail("окно запроса: GLFW не запустился")), 1, ""},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        UniqueFd read_end(fds[0]);
        UniqueFd write_end(fds[1]);
        // Nothing reads the pipe yet, so this relies on the short answer fitting in the pipe's
        // buffer.
        EXPECT_EQ(run_password_prompt(c.window, write_end.get()), c.exit_code) << c.name;
        // Must come before read_all, which would otherwise wait forever for the end of file.
        write_end.reset();
        EXPECT_EQ(read_all(read_end.get()), c.written) << c.name;
    }
}

TEST(RunPasswordPrompt, AFailedWriteEndsWithCodeOne) {
    // Writing to a descriptor opened read-only fails whatever the user's privileges.
    UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(read_only);
    // Cancelling normally ends with code 0, so the 1 here comes from failing to write null.
    EXPECT_EQ(run_password_prompt(scripted_window({{.escape = 1}}), read_only.get()), 1);
}

}  // namespace
}  // namespace quorvane::password_prompt
