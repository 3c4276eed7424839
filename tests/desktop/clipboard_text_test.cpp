// The plain-text clipboard sync against a clipboard in memory: what is sent, what is written,
// what waits, and that a text from the peer never comes back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "desktop/clipboard/text_clipboard.h"
#include "support/log_capture.h"
#include "support/os/clipboard_fake.h"

namespace quorvane::clipboard {
namespace {

class TextClipboardSync : public ::testing::Test {
  protected:
    std::optional<std::string> poll() { return poll_text_clipboard(state, desktop); }
    os::FakeClipboard desktop;
    TextClipboard state;
};

TEST_F(TextClipboardSync, FirstPollSendsWhatIsAlreadyThereOnce) {
    desktop.copy_text("уже здесь");
    EXPECT_EQ(poll(), "уже здесь");
    EXPECT_EQ(poll(), std::nullopt);
    desktop.copy_text("новое");
    EXPECT_EQ(poll(), "новое");
}

TEST_F(TextClipboardSync, UnchangedSequenceNumberDoesNotLook) {
    desktop.copy_text("a");
    EXPECT_EQ(poll(), "a");
    const int reads = desktop.reads();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(poll(), std::nullopt);
    }
    EXPECT_EQ(desktop.reads(), reads);
}

TEST_F(TextClipboardSync, TextFromThePeerIsNotSentBack) {
    set_text_clipboard(state, desktop, "от собеседника");
    EXPECT_EQ(desktop.text(), "от собеседника");
    EXPECT_EQ(poll(), std::nullopt);
    // Another program rewrites the clipboard without changing it.
    desktop.touch();
    EXPECT_EQ(poll(), std::nullopt);
    // A real local copy still goes out.
    desktop.copy_text("своё");
    EXPECT_EQ(poll(), "своё");
}

TEST_F(TextClipboardSync, SameTextAfterAPictureIsSentAgain) {
    desktop.copy_text("текст");
    EXPECT_EQ(poll(), "текст");
    desktop.copy_picture();
    EXPECT_EQ(poll(), std::nullopt);
    desktop.copy_text("текст");
    EXPECT_EQ(poll(), "текст");
}

TEST_F(TextClipboardSync, TextIsCutAtItsFirstZero) {
    desktop.copy_text(std::string("ab\0cd", 5));
    EXPECT_EQ(poll(), "ab");
}

TEST_F(TextClipboardSync, LocalLimitCountsUtf8Bytes) {
    struct Case {
        std::string text;
        bool sent;
    };
    const Case cases[] = {
        {std::string(kTextClipboardLimit, 'x'), true},
        {std::string(kTextClipboardLimit + 1, 'x'), false},
        // 131,072 Cyrillic letters are exactly 262,144 bytes; one more is over.
        {[] {
             std::string s;
             for (int i = 0; i < 131072; ++i)
                 s += "ж";
             return s;
         }(),
         true},
        {[] {
             std::string s;
             for (int i = 0; i < 131073; ++i)
                 s += "ж";
             return s;
         }(),
         false},
    };
    for (const auto& c : cases) {
        TextClipboard fresh;
        desktop.copy_text(c.text);
        auto sent = poll_text_clipboard(fresh, desktop);
        EXPECT_EQ(sent.has_value(), c.sent) << c.text.size();
        if (sent) {
            EXPECT_EQ(*sent, c.text);
        }
    }
}

TEST_F(TextClipboardSync, ReceivedTextOverTheLimitLeavesNoTrace) {
    desktop.copy_text("прежнее");
    EXPECT_EQ(poll(), "прежнее");
    const TextClipboard before = state;
    set_text_clipboard(state, desktop, std::string(kTextClipboardLimit + 1, 'y'));
    EXPECT_EQ(desktop.writes(), 0);
    EXPECT_EQ(desktop.text(), "прежнее");
    EXPECT_EQ(state.last_text, before.last_text);
    EXPECT_EQ(state.pending_text, std::nullopt);
    EXPECT_EQ(state.last_sequence, before.last_sequence);
    // Exactly at the limit is written.
    set_text_clipboard(state, desktop, std::string(kTextClipboardLimit, 'y'));
    EXPECT_EQ(desktop.writes(), 1);
}

TEST_F(TextClipboardSync, HeldClipboardKeepsTheLatestTextForTheNextPoll) {
    desktop.hold(true);
    set_text_clipboard(state, desktop, "первый");
    set_text_clipboard(state, desktop, "второй");
    EXPECT_EQ(state.pending_text, "второй");
    // Still held: the poll tries once more and returns nothing.
    EXPECT_EQ(poll(), std::nullopt);
    EXPECT_EQ(desktop.writes(), 0);
    desktop.hold(false);
    const int reads = desktop.reads();
    EXPECT_EQ(poll(), std::nullopt);  // writes, reads nothing
    EXPECT_EQ(desktop.reads(), reads);
    EXPECT_EQ(desktop.writes(), 1);
    EXPECT_EQ(desktop.text(), "второй");
    EXPECT_EQ(state.pending_text, std::nullopt);
    EXPECT_EQ(poll(), std::nullopt);  // and does not send it back
}

TEST_F(TextClipboardSync, UnreadableClipboardIsLookedAtAgain) {
    desktop.copy_text("позже");
    desktop.hold(true);
    EXPECT_EQ(poll(), std::nullopt);
    EXPECT_EQ(state.last_sequence, 0u);
    desktop.hold(false);
    EXPECT_EQ(poll(), "позже");
}

// Installing a log sink changes the whole process, so this runs in a child.
TEST(TextClipboardLog, TooLargeLocalTextIsLoggedOncePerChange) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* log = test::log_capture();
        if (log == nullptr) {
            ::_exit(10);
        }
        // Other suites of this process may have installed the capture before the fork, and
        // the child inherits what they logged without taking it (the limit tests above log this
        // very line): only what this test logs is counted.
        (void)log->take();
        os::FakeClipboard desktop;
        TextClipboard state;
        const std::string big(kTextClipboardLimit + 1, 'z');
        auto count_lines = [&] {
            int lines = 0;
            for (const auto& record : log->take()) {
                lines += record.target == "quorvane::clipboard" && record.level == LogLevel::Info &&
                         record.message == "буфер обмена слишком большой — не отправляю";
            }
            return lines;
        };
        desktop.copy_text(big);
        if (poll_text_clipboard(state, desktop) || count_lines() != 1) {
            ::_exit(11);
        }
        // Copied again unchanged: neither sent nor logged.
        desktop.copy_text(big);
        if (poll_text_clipboard(state, desktop) || count_lines() != 0) {
            ::_exit(12);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvane::clipboard
