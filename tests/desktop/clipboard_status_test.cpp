// The clipboard status line: its texts and its 12 s of visibility.
#include <gtest/gtest.h>

#include "desktop/clipboard/status.h"

namespace quorvane::clipboard {
namespace {

using namespace std::chrono_literals;

TEST(ClipboardStatus, ShownForTwelveSecondsAfterItWasSet) {
    const auto before = system_monotonic_clock().now();
    set_clipboard_status("отправка", 1572864, 10485760);
    const auto after = system_monotonic_clock().now();
    EXPECT_EQ(clipboard_status_text_at(before + 11900ms), "Буфер: отправка 1.5/10.0 МиБ");
    EXPECT_EQ(clipboard_status_text_at(after + 12s), "");
    // A clock that shows the set instant in the future still shows the text.
    EXPECT_EQ(clipboard_status_text_at(before - 1s), "Буфер: отправка 1.5/10.0 МиБ");
}

TEST(ClipboardStatus, LaterReportsReplaceTheLine) {
    set_clipboard_status("получение", 0, 0);
    EXPECT_EQ(clipboard_status_text(), "Буфер: получение 0.0/0.0 МиБ");
    report_clipboard_error("Картинка больше 32 МиБ");
    EXPECT_EQ(clipboard_status_text(), "Картинка больше 32 МиБ");
    report_clipboard_done("Файлы получены — можно вставлять Ctrl+V");
    EXPECT_EQ(clipboard_status_text(), "Файлы получены — можно вставлять Ctrl+V");
}

}  // namespace
}  // namespace quorvane::clipboard
